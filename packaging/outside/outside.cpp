// Makes a machine from the game's image, runs 100 frames with no key down and
// prints the frame number and a hash (FNV-1a) of the picture.
#include <tarvok/arcade.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: outside ROM\n");
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    std::vector<uint8_t> rom{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (!file.is_open() || file.bad() || rom.empty()) {
        std::fprintf(stderr, "outside: cannot read %s\n", argv[1]);
        return 2;
    }
    Arcade machine(rom, ArcadeOptions{});
    for (int frame = 0; frame < 100; ++frame) machine.runFrame(0);
    uint32_t hash = 2166136261u;
    for (const Color& pixel : machine.picture()) {
        for (unsigned char byte : {pixel.r, pixel.g, pixel.b, pixel.a}) hash = (hash ^ byte) * 16777619u;
    }
    std::printf("frame %llu picture %08x\n", static_cast<unsigned long long>(machine.frame()), hash);
    return 0;
}
