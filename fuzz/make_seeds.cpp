// Writes the seed corpora into OUTDIR/<target>/<name>. Usage: fuzz_make_seeds OUTDIR
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "seed_inputs.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    // Results of both mkdir calls are ignored, so a directory that already exists is fine; another
    // failure surfaces at the fopen below. Parents of OUTDIR are not created.
    mkdir(out.c_str(), 0755);
    int written = 0;
    for (const auto &seed : vfuzz::seed_inputs()) {
        const std::string dir = out + "/" + seed.target;
        mkdir(dir.c_str(), 0755);
        const std::string path = dir + "/" + seed.name;
        FILE *f = std::fopen(path.c_str(), "wb");
        // An empty seed passes, as 0 bytes written equals its size. Files written before a failure
        // stay.
        if (f == nullptr ||
            std::fwrite(seed.bytes.data(), 1, seed.bytes.size(), f) != seed.bytes.size()) {
            std::perror(path.c_str());
            return 1;
        }
        std::fclose(f);
        ++written;
    }
    std::printf("wrote %d seeds into %s\n", written, out.c_str());
    return 0;
}
