#include "tarn/shell/run.hpp"

namespace tarn::shell {

int run() { return 0; }

}  // namespace tarn::shell
