#include "tarn/shell/run.hpp"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer builds only (make sanitize). Qt WebEngine (Debian 12's Qt 6.4) frees an object
// of its own with the wrong size whenever a web page is deleted: in ~WebContentsAdapter an 88-byte
// object allocated inside libQt6WebEngineCore is deleted as a 24-byte type, also inside it. A
// program of a dozen lines with one page on a profile, deleted in the order Qt asks for (the page,
// then the profile) or with the profile kept, reports the same, so it is not our order of deletion.
// The sanitizer cannot suppress this report by library or function, so for this program alone the
// check is off; the unit tests, which have no web page, keep it.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "new_delete_type_mismatch=0";
}
#endif

int main() { return tarn::shell::run(); }
