// Runs a fuzz target over files without libFuzzer, so that ordinary builds,
// their sanitizers and valgrind run the target's checks over its corpus.
// Arguments are files or folders of files; without any, the target's
// committed corpus (NY_CORPUS_DIR) is read. Options ("-...", as libFuzzer or
// GoogleTest take them) are ignored, so the test runners' flags do no harm.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fs = std::filesystem;

int main(int argc, char **argv) {
    std::vector<fs::path> roots;
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] != '-') roots.emplace_back(argv[i]);
    if (roots.empty()) roots.emplace_back(NY_CORPUS_DIR);
    std::vector<fs::path> files;
    for (const fs::path &root : roots) {
        if (fs::is_directory(root)) {
            for (const auto &entry : fs::directory_iterator(root))
                if (entry.is_regular_file()) files.push_back(entry.path());
        } else {
            files.push_back(root);
        }
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fprintf(stderr, "no inputs\n");
        return 1;
    }
    for (const fs::path &file : files) {
        std::ifstream in(file, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        if (!in.eof() && in.fail()) {
            std::fprintf(stderr, "cannot read %s\n", file.c_str());
            return 1;
        }
        // An exactly sized block, so that sanitizers see any read past it.
        std::unique_ptr<uint8_t[]> input(new uint8_t[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), input.get());
        LLVMFuzzerTestOneInput(input.get(), bytes.size());
    }
    std::printf("%zu inputs passed\n", files.size());
    return 0;
}
