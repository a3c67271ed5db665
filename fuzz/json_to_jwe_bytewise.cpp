// The target of fuzz/json_to_jwe.cpp over the byte-by-byte parser path
// (NY_NO_VECTOR_CHECKS; fuzz/CMakeLists.txt), with the same corpus.
#include "json_to_jwe.cpp"
