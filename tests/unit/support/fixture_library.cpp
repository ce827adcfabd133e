// A library for the loader tests: one function to look up.
extern "C" __attribute__((visibility("default"))) int quorix_fixture_answer() { return 42; }
