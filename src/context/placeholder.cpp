namespace tarn { [[maybe_unused]] static int context_placeholder = 0; }
