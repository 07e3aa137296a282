// Runs the fuzz target over files and directories given on the command line,
// for builds without libFuzzer (the smoke test and reproducing a crash).
// With -mutate=N first, each file is also run N times changed: a few bytes set at
// random (the same each run), and one time in five cut short.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static int mutations = 0;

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
    std::mt19937 rng(7);
    for (int round = 0; round < mutations && !bytes.empty(); ++round) {
        std::vector<uint8_t> changed = bytes;
        const int edits = 1 + (int)(rng() % 8);
        for (int e = 0; e < edits; ++e) changed[rng() % changed.size()] = (uint8_t)rng();
        if (rng() % 5 == 0) changed.resize(rng() % changed.size());
        LLVMFuzzerTestOneInput(changed.data(), changed.size());
    }
    return 0;
}

int main(int argc, char** argv) {
    int files = 0;
    int first = 1;
    if (argc > 1 && strncmp(argv[1], "-mutate=", 8) == 0) {
        mutations = atoi(argv[1] + 8);
        first = 2;
    }
    for (int i = first; i < argc; ++i) {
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
