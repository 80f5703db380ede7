#include "tarn/shell/run.hpp"

int main() { return tarn::shell::run(); }
