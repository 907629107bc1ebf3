// A loadable module for the LoadLibrary tests.
extern "C" int VanduTestAnswer() { return 42; }
