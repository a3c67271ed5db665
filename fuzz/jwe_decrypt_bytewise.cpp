// The target of fuzz/jwe_decrypt.cpp over the byte-by-byte parser path
// (NY_NO_VECTOR_CHECKS; fuzz/CMakeLists.txt), with the same corpus.
#include "jwe_decrypt.cpp"
