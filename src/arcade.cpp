#include "arcade.hpp"

#include <algorithm>
#include <cstring>
#include <array>

namespace {
constexpr uint16_t romBytes = 0x2000;

// The CRC-32 of zip and PNG (zlib's crc32), computed here eight bytes at a
// time ("slicing by 8"): the browser build has no zlib, a state must read the
// same there, and a byte at a time would make a save take 0.17 ms.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;
const CrcTables crcTables = [] {
    CrcTables t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n)
        for (int k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
    return t;
}();
}  // namespace

uint32_t crc32Of(const uint8_t* bytes, size_t size) {
    const CrcTables& t = crcTables;
    uint32_t crc = 0xFFFFFFFFu;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint32_t low = crc ^ (uint32_t{bytes[i]} | uint32_t{bytes[i + 1]} << 8 | uint32_t{bytes[i + 2]} << 16 |
                              uint32_t{bytes[i + 3]} << 24);
        uint32_t high = uint32_t{bytes[i + 4]} | uint32_t{bytes[i + 5]} << 8 | uint32_t{bytes[i + 6]} << 16 |
                        uint32_t{bytes[i + 7]} << 24;
        crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
              t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
    }
    for (; i < size; ++i) crc = t[0][(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

namespace {
// The CRC-32 of the 8 KiB a game image fills from 0x0000: the ROM a state belongs to.
uint32_t romHashOf(const cpu& processor) { return crc32Of(processor.memory.data(), romBytes); }
}  // namespace

Arcade::Arcade(std::span<const uint8_t> rom, const ArcadeOptions& options)
    : owned_(std::make_unique<cpu>()), cpu_(owned_.get()), options_(options) {
    if (rom.empty()) throw std::invalid_argument("the ROM image is empty");
    cpu_->cpuInit();
    std::memcpy(cpu_->memory.data(), rom.data(), std::min(rom.size(), cpu_->memory.size()));
    start();
}

Arcade::Arcade(cpu& processor, const ArcadeOptions& options) : cpu_(&processor), options_(options) { start(); }

Arcade::~Arcade() { cpu_->board = nullptr; }

void Arcade::start() {
    cpu_->interruptEnable = true;  // the first interrupt is taken even before the game's EI
    cpu_->board = &board_;
    board_.shiftAsBuilt = options_.exact;
    board_.switches = options_.switches;
    board_.twoPlayers = options_.twoPlayers;
    romHash_ = romHashOf(*cpu_);
    picture_.assign(screenPictureWidth * screenPictureHeight, pictureBlack);
}

void Arcade::runFrame(uint8_t keysDown) {
    board_.startFrame(keysDown);
    board_.sound.takeStarted();  // what rose before this frame has been reported
    insideFrame_ = true;         // until the frame ends as it should
    if (options_.exact) cpu_->runFrameEmulation<Intel8080>(options_.traced);
    else cpu_->runFrameEmulation<TarvokModel>(options_.traced);
    insideFrame_ = false;
    soundsStarted_ = board_.sound.takeStarted();
}

bool Arcade::updatePicture() {
    return converter_.update(&cpu_->memory[videoMemoryStart], picture_.data(), options_.colour);
}

const std::vector<Color>& Arcade::picture() {
    updatePicture();
    return picture_;
}

// ---------------------------------------------------------------------------
// Save states
//
// Little-endian throughout:
//   "TARVOK-STATE\n\0\0\0"  16 bytes of magic
//   u32 format version (1), u8 processor model (0 TARVOK's own, 1 exact), 3 zero bytes
//   u32 CRC-32 of the 8 KiB of ROM at 0x0000 the state belongs to
//   the processor: a b c d e h l, u16 pc, u16 sp, zero sign parity carry ac,
//     opcode byte2 byte3, u16 addr, interruptEnable, shiftReg1 shiftReg2 shiftOffset
//   65,536 bytes of memory
//   the board: inputs, previousInputs, u64 frame, u64 instructions, u64 cycles,
//     lives, bonusAt1000, twoPlayers, sound port 3, sound port 5, u32 sounds started
//   u32 CRC-32 of everything before it

namespace {
constexpr char stateMagic[16] = {'T', 'A', 'R', 'V', 'O', 'K', '-', 'S', 'T', 'A', 'T', 'E', '\n', 0, 0, 0};
constexpr uint32_t stateVersion = 1;
constexpr size_t processorBytes = 7 + 2 + 2 + 5 + 3 + 2 + 1 + 3;
constexpr size_t boardBytes = 2 + 8 * 3 + 3 + 2 + 4;
constexpr size_t stateBytes = sizeof stateMagic + 4 + 4 + 4 + processorBytes + 65536 + boardBytes + 4;

class Writer {
public:
    explicit Writer(std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    void u8(uint8_t v) { bytes_.push_back(v); }
    void flag(bool v) { u8(v ? 1 : 0); }
    void u16(uint16_t v) { little(v, 2); }
    void u32(uint32_t v) { little(v, 4); }
    void u64(uint64_t v) { little(v, 8); }
    void raw(const void* data, size_t size) {
        auto* p = static_cast<const uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
    }

private:
    void little(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    std::vector<uint8_t>& bytes_;
};

class Reader {
public:
    explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    uint8_t u8() { return bytes_[at_++]; }
    bool flag() {
        uint8_t v = u8();
        if (v > 1) throw StateError("a flag byte holds " + std::to_string(v) + ", not 0 or 1 (corrupt state)");
        return v == 1;
    }
    uint16_t u16() { return static_cast<uint16_t>(little(2)); }
    uint32_t u32() { return static_cast<uint32_t>(little(4)); }
    uint64_t u64() { return little(8); }
    void raw(void* to, size_t size) {
        std::memcpy(to, bytes_.data() + at_, size);
        at_ += size;
    }

private:
    uint64_t little(int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= uint64_t{bytes_[at_++]} << (8 * i);
        return v;
    }
    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
};
}  // namespace

std::vector<uint8_t> Arcade::saveState() const {
    if (insideFrame_)
        throw StateError("the machine stopped inside frame " + std::to_string(board_.frame) +
                         ": a state holds a machine between frames");
    std::vector<uint8_t> bytes;
    bytes.reserve(stateBytes);
    Writer w(bytes);
    const cpu& c = *cpu_;
    w.raw(stateMagic, sizeof stateMagic);
    w.u32(stateVersion);
    w.u8(options_.exact ? 1 : 0);
    w.u8(0), w.u8(0), w.u8(0);
    w.u32(romHash_);
    w.raw(c.regs.slots.data(), c.regs.slots.size());
    w.u16(c.pc), w.u16(c.sp);
    w.flag(c.zero), w.flag(c.sign), w.flag(c.parity), w.flag(c.carry), w.flag(c.ac);
    w.u8(c.opcode), w.u8(c.byte2), w.u8(c.byte3), w.u16(c.addr);
    w.flag(c.interruptEnable);
    w.u8(c.shiftReg1), w.u8(c.shiftReg2), w.u8(c.shiftOffset);
    w.raw(c.memory.data(), c.memory.size());
    w.u8(board_.inputs), w.u8(board_.previousInputs);
    w.u64(board_.frame), w.u64(board_.instructions), w.u64(board_.cycles);
    w.u8(static_cast<uint8_t>(board_.switches.lives)), w.flag(board_.switches.bonusAt1000), w.flag(board_.twoPlayers);
    SoundLatch::Bits sound = board_.sound.bits();
    w.u8(sound.port3), w.u8(sound.port5), w.u32(sound.started);
    w.u32(crc32Of(bytes.data(), bytes.size()));
    return bytes;
}

size_t stateLength(std::span<const uint8_t> bytes) {
    if (bytes.size() < sizeof stateMagic || std::memcmp(bytes.data(), stateMagic, sizeof stateMagic) != 0)
        throw StateError("not a TARVOK save state");
    if (bytes.size() < sizeof stateMagic + 4)
        throw StateError("truncated or overlong: " + std::to_string(bytes.size()) + " bytes, a state has " +
                         std::to_string(stateBytes));
    uint32_t version = Reader(bytes.subspan(sizeof stateMagic)).u32();
    if (version != stateVersion)
        throw StateError("a save state of format version " + std::to_string(version) + "; this TARVOK reads version " +
                         std::to_string(stateVersion));
    return stateBytes;
}

uint64_t stateFrame(std::span<const uint8_t> state) {
    checkStateFormat(state);
    constexpr size_t frameAt = sizeof stateMagic + 4 + 4 + 4 + processorBytes + 65536 + 2;  // after the two input bytes
    return Reader(state.subspan(frameAt)).u64();
}

void checkStateFormat(std::span<const uint8_t> state) {
    const size_t stateBytes = stateLength(state);
    if (state.size() != stateBytes)
        throw StateError("truncated or overlong: " + std::to_string(state.size()) + " bytes, a state has " +
                         std::to_string(stateBytes));
    uint32_t stored = Reader(state.subspan(stateBytes - 4)).u32();
    if (stored != crc32Of(state.data(), stateBytes - 4)) throw StateError("checksum mismatch (the file is damaged)");
}

void Arcade::loadState(std::span<const uint8_t> state) {
    checkStateFormat(state);

    Reader r(state.subspan(sizeof stateMagic + 4));
    uint8_t model = r.u8();
    if (model > 1) throw StateError("unknown processor model " + std::to_string(model));
    if ((model == 1) != options_.exact)
        throw StateError(std::string("saved on ") + (model == 1 ? "the exact 8080 (--exact)" : "TARVOK's own model") +
                         ", but this machine runs " + (options_.exact ? "the exact 8080" : "TARVOK's own model"));
    if ((r.u8() | r.u8() | r.u8()) != 0) throw StateError("the header's reserved bytes are not zero (corrupt state)");
    uint32_t rom = r.u32();
    if (rom != romHash_) throw StateError("saved with another ROM image");

    // Everything is read into a copy first, so a bad value leaves the machine as it was.
    auto c = std::make_unique<cpu>(*cpu_);
    ArcadeBoard board = board_;
    r.raw(c->regs.slots.data(), c->regs.slots.size());
    c->pc = r.u16(), c->sp = r.u16();
    c->zero = r.flag(), c->sign = r.flag(), c->parity = r.flag(), c->carry = r.flag(), c->ac = r.flag();
    c->opcode = r.u8(), c->byte2 = r.u8(), c->byte3 = r.u8(), c->addr = r.u16();
    c->interruptEnable = r.flag();
    c->shiftReg1 = r.u8(), c->shiftReg2 = r.u8(), c->shiftOffset = r.u8();
    if (c->shiftOffset > 7) throw StateError("shift offset " + std::to_string(c->shiftOffset) + " is above 7");
    r.raw(c->memory.data(), c->memory.size());
    board.inputs = r.u8(), board.previousInputs = r.u8();
    if (((board.inputs | board.previousInputs) & ~allKeys) != 0) throw StateError("unknown input bits");
    board.frame = r.u64(), board.instructions = r.u64(), board.cycles = r.u64();
    board.switches.lives = r.u8();
    if (board.switches.lives < 3 || board.switches.lives > 6)
        throw StateError("lives " + std::to_string(board.switches.lives) + " is not 3 to 6");
    board.switches.bonusAt1000 = r.flag();
    board.twoPlayers = r.flag();
    SoundLatch::Bits sound;
    sound.port3 = r.u8(), sound.port5 = r.u8(), sound.started = r.u32();
    board.sound.setBits(sound);

    board.shiftAsBuilt = options_.exact;
    c->board = cpu_->board;
    *cpu_ = *c;
    board_ = board;
    options_.switches = board.switches;
    options_.twoPlayers = board.twoPlayers;
    soundsStarted_ = 0;
    insideFrame_ = false;
    converter_.invalidate();
}
