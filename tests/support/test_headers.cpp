// Compiles the tests' shared precompiled header; it holds nothing of its own.
