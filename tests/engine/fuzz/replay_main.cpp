// Runs the fuzz target over files and directories given on the command line,
// for builds without libFuzzer (the smoke test and reproducing a crash).
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static int run_file(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return 1;
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    // Every prefix length that cuts a table or a tensor, on the small files.
    if (bytes.size() <= 65536)
        for (size_t cut = 0; cut < bytes.size(); cut += 1 + cut / 8)
            LLVMFuzzerTestOneInput(bytes.data(), cut);
    return 0;
}

int main(int argc, char** argv) {
    int files = 0;
    for (int i = 1; i < argc; ++i) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            fprintf(stderr, "replay: cannot read %s\n", argv[i]);
            return 1;
        }
        if (S_ISDIR(st.st_mode)) {
            DIR* d = opendir(argv[i]);
            while (struct dirent* e = readdir(d)) {
                if (e->d_name[0] == '.') continue;
                files += run_file(std::string(argv[i]) + "/" + e->d_name) == 0;
            }
            closedir(d);
        } else {
            files += run_file(argv[i]) == 0;
        }
    }
    printf("replayed %d files\n", files);
    return files ? 0 : 1;
}
