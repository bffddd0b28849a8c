// A standalone main for the fuzz targets: runs every file named on the
// command line, or found in a directory named there, through the target's
// LLVMFuzzerTestOneInput once.  Built in every configuration, so that the
// seed corpus and the targets' contract checks run under CTest with any
// compiler, under the sanitizers and in the 32-bit build; a failed check
// aborts, which CTest reports with the file's name on standard error.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool replay_file(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    fprintf(stderr, "replay: %s\n", path.c_str());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    int files = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path arg(argv[i]);
        if (!std::filesystem::is_directory(arg)) {
            ok = replay_file(arg) && ok;
            ++files;
            continue;
        }
        for (const auto &entry : std::filesystem::directory_iterator(arg))
            if (entry.is_regular_file()) {
                ok = replay_file(entry.path()) && ok;
                ++files;
            }
    }
    if (files == 0) {
        fprintf(stderr, "replay: no input files\n");
        return 1;
    }
    printf("replay: %d inputs passed their checks\n", files);
    return ok ? 0 : 1;
}
