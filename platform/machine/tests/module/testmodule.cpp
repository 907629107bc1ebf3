// A loadable module for the LoadLibrary tests.
extern "C" __attribute__((visibility("default"))) int VanduTestAnswer() { return 42; }
