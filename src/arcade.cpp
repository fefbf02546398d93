#include "arcade.hpp"

#include "mixer.hpp"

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
//   u32 format version (2), u8 processor model (0 TARVOK's own, 1 exact), 3 zero bytes
//   u32 CRC-32 of the 8 KiB of ROM at 0x0000 the state belongs to
//   the processor: a b c d e h l, u16 pc, u16 sp, zero sign parity carry ac,
//     opcode byte2 byte3, u16 addr, interruptEnable, shiftReg1 shiftReg2 shiftOffset
//   65,536 bytes of memory
//   the board: inputs, previousInputs, u64 frame, u64 instructions, u64 cycles,
//     lives, bonusAt1000, twoPlayers, sound port 3, sound port 5, u32 sounds started
//   the sound (version 2 on): voicesKept, then 16 voices of u8 sound (255 free),
//     looping, u16 fade samples left (65,535 none), u32 position
//   u32 CRC-32 of everything before it
// Version 1 had no sound part: it loads as a state saved without a mixer.

namespace {
constexpr char stateMagic[16] = {'T', 'A', 'R', 'V', 'O', 'K', '-', 'S', 'T', 'A', 'T', 'E', '\n', 0, 0, 0};
constexpr uint32_t stateVersion = 2;
constexpr size_t processorBytes = 7 + 2 + 2 + 5 + 3 + 2 + 1 + 3;
constexpr size_t boardBytes = 2 + 8 * 3 + 3 + 2 + 4;
constexpr size_t voiceBytes = 8;
constexpr size_t soundBytes = 1 + std::tuple_size_v<SoundMixer::Voices> * voiceBytes;
constexpr size_t versionOneBytes = sizeof stateMagic + 4 + 4 + 4 + processorBytes + 65536 + boardBytes + 4;
constexpr size_t stateBytes = versionOneBytes + soundBytes;
static_assert(versionOneBytes == 65628 && stateBytes == 65757);

size_t bytesOfVersion(uint32_t version) {
    if (version == 1) return versionOneBytes;
    if (version == 2) return stateBytes;
    return 0;
}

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
    size_t at() const { return at_; }

private:
    uint64_t little(int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= uint64_t{bytes_[at_++]} << (8 * i);
        return v;
    }
    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
};

// The sound part: whether voices are kept, then each voice.
void writeVoices(Writer& w, const SoundMixer::Voices* voices) {
    w.flag(voices != nullptr);
    for (size_t i = 0; i < std::tuple_size_v<SoundMixer::Voices>; ++i) {
        SoundMixer::Voice v = voices != nullptr ? (*voices)[i] : SoundMixer::Voice{};
        if (v.sound < 0) v = SoundMixer::Voice{};  // a voice that ended keeps where it was: free is free
        w.u8(v.sound < 0 ? 0xFF : static_cast<uint8_t>(v.sound));
        w.flag(v.looping);
        w.u16(v.release < 0 ? 0xFFFF : static_cast<uint16_t>(v.release));
        w.u32(v.position);
    }
}

// Reads and checks the sound part; false when the state keeps no voices (they are then all free).
bool readVoices(Reader& r, SoundMixer::Voices& voices) {
    bool kept = r.flag();
    for (SoundMixer::Voice& v : voices) {
        uint8_t sound = r.u8();
        v.sound = sound == 0xFF ? -1 : sound;
        v.looping = r.flag();
        uint16_t release = r.u16();
        v.release = release == 0xFFFF ? -1 : release;
        v.position = r.u32();
    }
    if (!kept && voices != SoundMixer::Voices{}) throw StateError("voices in a state that keeps none (corrupt state)");
    if (std::string problem = SoundMixer::checkVoices(voices); !problem.empty())
        throw StateError("the sound's " + problem + " (corrupt state)");
    return kept;
}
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
    if (mixer_ != nullptr) {
        SoundMixer::Voices voices = mixer_->voices();
        writeVoices(w, &voices);
    } else if (!loadedSound_.empty() && loadedAt_ == board_.frame) {
        w.raw(loadedSound_.data(), loadedSound_.size());  // no frame played since the load: its voices still hold
    } else {
        writeVoices(w, nullptr);
    }
    w.u32(crc32Of(bytes.data(), bytes.size()));
    return bytes;
}

namespace {
uint32_t versionOf(std::span<const uint8_t> state) {
    if (state.size() < sizeof stateMagic || std::memcmp(state.data(), stateMagic, sizeof stateMagic) != 0)
        throw StateError("not a TARVOK save state");
    if (state.size() < sizeof stateMagic + 4)
        throw StateError("truncated or overlong: " + std::to_string(state.size()) + " bytes, a state has " +
                         std::to_string(stateBytes));
    uint32_t version = Reader(state.subspan(sizeof stateMagic)).u32();
    if (bytesOfVersion(version) == 0)
        throw StateError("a save state of format version " + std::to_string(version) + "; this TARVOK reads versions 1 to " +
                         std::to_string(stateVersion));
    return version;
}
}  // namespace

size_t stateLength(std::span<const uint8_t> bytes) { return bytesOfVersion(versionOf(bytes)); }

uint64_t stateFrame(std::span<const uint8_t> state) {
    checkStateFormat(state);
    // The same place in every version: after the two input bytes.
    constexpr size_t frameAt = sizeof stateMagic + 4 + 4 + 4 + processorBytes + 65536 + 2;
    return Reader(state.subspan(frameAt)).u64();
}

void checkStateFormat(std::span<const uint8_t> state) {
    const size_t size = stateLength(state);
    if (state.size() != size)
        throw StateError("truncated or overlong: " + std::to_string(state.size()) + " bytes, a state of its version has " +
                         std::to_string(size));
    uint32_t stored = Reader(state.subspan(size - 4)).u32();
    if (stored != crc32Of(state.data(), size - 4)) throw StateError("checksum mismatch (the file is damaged)");
}

void Arcade::loadState(std::span<const uint8_t> state) {
    checkStateFormat(state);
    const bool withSound = state.size() == stateBytes;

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
    SoundMixer::Voices voices{};
    bool voicesKept = false;
    const size_t soundAt = sizeof stateMagic + 4 + r.at();
    if (withSound) voicesKept = readVoices(r, voices);

    board.shiftAsBuilt = options_.exact;
    c->board = cpu_->board;
    *cpu_ = *c;
    board_ = board;
    options_.switches = board.switches;
    options_.twoPlayers = board.twoPlayers;
    soundsStarted_ = 0;
    insideFrame_ = false;
    converter_.invalidate();
    if (voicesKept) loadedSound_.assign(state.begin() + static_cast<long>(soundAt),
                                        state.begin() + static_cast<long>(soundAt + soundBytes));
    else loadedSound_.clear();
    loadedAt_ = board_.frame;
    if (mixer_ != nullptr) {
        if (voicesKept) mixer_->setVoices(voices);
        else mixer_->silence();  // a state without the sound: what was sounding fades out
    }
}

void Arcade::attachMixer(SoundMixer* mixer) {
    mixer_ = mixer;
    if (mixer_ == nullptr || loadedSound_.empty() || loadedAt_ != board_.frame) return;
    Reader r(loadedSound_);  // checked when it was loaded
    SoundMixer::Voices voices{};
    readVoices(r, voices);
    mixer_->setVoices(voices);
}
