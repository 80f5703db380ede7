// placeholder so the library has a translation unit until its sources land
namespace tarn { [[maybe_unused]] static int input_placeholder = 0; }
