#include "preprocess.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace {
constexpr int pictureHeight = screenPictureHeight, pictureWidth = screenPictureWidth;
constexpr int groups = pictureWidth / 8;

uint8_t luma(Color c) { return static_cast<uint8_t>((299 * c.r + 587 * c.g + 114 * c.b + 500) / 1000); }

// The grey a lit pixel shows at each place: white, or the overlay's band in luma.
struct LitGrey {
    std::array<uint8_t, pictureHeight * pictureWidth> white, colour;
};
const LitGrey& litGrey() {
    static const LitGrey table = [] {
        LitGrey t{};
        t.white.fill(255);
        for (int row = 0; row < pictureHeight; ++row)
            for (int column = 0; column < pictureWidth; ++column)
                t.colour[static_cast<size_t>(row * pictureWidth + column)] = luma(overlayColourAt(row, column));
        return t;
    }();
    return table;
}

// The colour a lit pixel shows at each place, three bytes a pixel (and 8 spare).
const std::vector<uint8_t>& litColour(bool colour) {
    static const std::vector<uint8_t> tables[2] = {
        std::vector<uint8_t>(static_cast<size_t>(pictureHeight) * pictureWidth * 3 + 8, 255),
        [] {
            std::vector<uint8_t> t(static_cast<size_t>(pictureHeight) * pictureWidth * 3 + 8, 0);
            for (int row = 0; row < pictureHeight; ++row)
                for (int column = 0; column < pictureWidth; ++column) {
                    Color c = overlayColourAt(row, column);
                    uint8_t* p = &t[static_cast<size_t>(row * pictureWidth + column) * 3];
                    p[0] = c.r, p[1] = c.g, p[2] = c.b;
                }
            return t;
        }()};
    return tables[colour ? 1 : 0];
}

// Each byte of eight bits as 24 bytes, 0xFF in the three bytes of each set bit's pixel.
struct Spread24 {
    uint64_t word[3];
};
const std::array<Spread24, 256> spread24 = [] {
    std::array<Spread24, 256> t{};
    for (int v = 0; v < 256; ++v) {
        uint8_t bytes[24] = {};
        for (int k = 0; k < 8; ++k)
            if ((v >> k & 1) != 0) bytes[3 * k] = bytes[3 * k + 1] = bytes[3 * k + 2] = 0xFF;
        std::memcpy(t[static_cast<size_t>(v)].word, bytes, 24);
    }
    return t;
}();

// Each byte of eight bits as eight bytes, 0xFF where a bit is set (bit k at byte k).
const std::array<uint64_t, 256> spread = [] {
    std::array<uint64_t, 256> t{};
    for (int v = 0; v < 256; ++v)
        for (int k = 0; k < 8; ++k)
            if ((v >> k & 1) != 0) t[static_cast<size_t>(v)] |= uint64_t{0xFF} << (8 * k);
    return t;
}();

// Video memory as rows of bits: mask[row * stride + g] holds columns 8g to
// 8g + 7 of that picture row (bit k for column 8g + k). Video memory holds
// columns of the rotated screen; each 8 x 8 block is transposed.
template <int stride>
void rowMasks(const uint8_t* video, uint8_t* masks) {
    for (int g = 0; g < groups; ++g) {
        for (int yByte = 0; yByte < 32; ++yByte) {
            uint64_t m = 0;
            for (int k = 0; k < 8; ++k) m |= uint64_t{video[(8 * g + k) * 32 + yByte]} << (8 * k);
            if (m == 0) {
                for (int bit = 0; bit < 8; ++bit) masks[(255 - yByte * 8 - bit) * stride + g] = 0;
                continue;
            }
            m = transposeBits8x8(m);
            for (int bit = 0; bit < 8; ++bit)
                masks[(255 - yByte * 8 - bit) * stride + g] = static_cast<uint8_t>(m >> (8 * bit));
        }
    }
}

// Sums of grey times weights (a whole picture's weight a pixel) as grey
// levels, rounded to the nearest; in single precision, exact below 2^24.
void toBytes(const uint32_t* __restrict sums, size_t n, uint8_t* __restrict out) {
    constexpr float whole = static_cast<float>(pictureHeight * pictureWidth);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(static_cast<int32_t>(static_cast<float>(static_cast<int32_t>(sums[i])) / whole + 0.5f));
}

}  // namespace

// What each byte of a column of video memory adds to the destination rows:
// video memory holds the picture's columns, 32 bytes each, bit b of byte
// yByte being picture row 255 - 8 yByte - b. For each yByte and byte value,
// the sums (255 times the row weights) it adds to destination rows
// first[yByte] to first[yByte] + span - 1. They depend only on the height;
// environments of one size share them.
struct ColumnTable {
    std::vector<uint32_t> sums;
    std::vector<int> first;
    int span = 0;
};

namespace {
std::shared_ptr<const ColumnTable> columnTableFor(const AreaAxis& rows) {
    static std::mutex lock;
    static std::map<int, std::shared_ptr<const ColumnTable>> tables;
    std::lock_guard<std::mutex> guard(lock);
    auto& found = tables[rows.destination];
    if (found) return found;
    auto t = std::make_shared<ColumnTable>();
    constexpr int bytesPerColumn = pictureHeight / 8;
    for (int yByte = 0; yByte < bytesPerColumn; ++yByte) {
        const int top = pictureHeight - 1 - 8 * yByte - 7, bottom = pictureHeight - 1 - 8 * yByte;
        const auto last = static_cast<size_t>(bottom);
        const int first = rows.first[static_cast<size_t>(top)];
        t->first.push_back(first);
        t->span = std::max(t->span, rows.first[last] + (rows.w1[last] != 0 ? 1 : 0) - first + 1);
    }
    const auto span = static_cast<size_t>(t->span);
    t->sums.assign(static_cast<size_t>(bytesPerColumn) * 256 * span, 0);
    for (int yByte = 0; yByte < bytesPerColumn; ++yByte)
        for (int v = 0; v < 256; ++v) {
            uint32_t* sums = &t->sums[(static_cast<size_t>(yByte) * 256 + static_cast<size_t>(v)) * span];
            for (int b = 0; b < 8; ++b) {
                if ((v >> b & 1) == 0) continue;
                const auto y = static_cast<size_t>(pictureHeight - 1 - 8 * yByte - b);
                const auto at = static_cast<size_t>(rows.first[y] - t->first[static_cast<size_t>(yByte)]);
                sums[at] += 255 * rows.w0[y];
                if (rows.w1[y] != 0) sums[at + 1] += 255 * rows.w1[y];
            }
        }
    found = t;
    return found;
}
}  // namespace

AreaAxis::AreaAxis(int source_, int destination_) : source(source_), destination(destination_) {
    for (int s = 0; s < source; ++s) {
        // Destination pixel d covers source [d * source / destination, (d + 1) * source / destination).
        int d = s * destination / source;
        int inFirst = std::min((s + 1) * destination, (d + 1) * source) - s * destination;
        first.push_back(d);
        w0.push_back(static_cast<uint32_t>(inFirst));
        w1.push_back(static_cast<uint32_t>(destination - inFirst));
    }
}

Preprocessor::Preprocessor(int height, int width, bool grey, bool colour, bool viaPicture)
    : height_(height),
      width_(width),
      grey_(grey),
      colour_(colour),
      viaPicture_(viaPicture),
      rows_(pictureHeight, height),
      columns_(pictureWidth, width) {
    if (height < 1 || height > pictureHeight || width < 1 || width > pictureWidth)
        throw std::invalid_argument("screen_size must be from (1, 1) to the picture's own (256, 224), not (" +
                                    std::to_string(height) + ", " + std::to_string(width) + ")");
    if (grey && !colour && !viaPicture) {
        columnTable_ = columnTableFor(rows_);
        // The last rows' changes reach up to span - 1 rows past the end, with
        // nothing in them: room for them to land.
        bitSums_.assign((static_cast<size_t>(height) + static_cast<size_t>(columnTable_->span)) * static_cast<size_t>(width), 0);
        lastVideo_.assign(videoMemoryBytes, 0);  // the sums are those of a dark screen
    }
    rowSums_.resize(static_cast<size_t>(width) * 3 + 8);
    sums_.resize(static_cast<size_t>(height) * static_cast<size_t>(width) * 3 + 8);
    full_.resize(static_cast<size_t>(pictureHeight) * pictureWidth * 3);
    picture_.resize(static_cast<size_t>(pictureHeight) * pictureWidth);
}

void rgbFromVideo(const uint8_t* video, bool colour, uint8_t* out) {
    const uint8_t* lit = litColour(colour).data();
    std::array<uint8_t, pictureHeight * groups> masks;
    rowMasks<groups>(video, masks.data());
    for (int row = 0; row < pictureHeight; ++row)
        for (int g = 0; g < groups; ++g) {
            const size_t at = static_cast<size_t>(row * pictureWidth + 8 * g) * 3;
            const Spread24& lit8 = spread24[masks[static_cast<size_t>(row * groups + g)]];
            if (!colour) {  // white: the spread bits are the pixels
                std::memcpy(out + at, lit8.word, 24);
                continue;
            }
            uint64_t words[3];
            std::memcpy(words, lit + at, 24);
            for (int w = 0; w < 3; ++w) words[w] &= lit8.word[w];
            std::memcpy(out + at, words, 24);
        }
}

void greyFromVideo(const uint8_t* video, bool colour, uint8_t* out) {
    const uint8_t* lit = colour ? litGrey().colour.data() : litGrey().white.data();
    std::array<uint8_t, pictureHeight * groups> masks;
    rowMasks<groups>(video, masks.data());
    for (int row = 0; row < pictureHeight; ++row)
        for (int g = 0; g < groups; ++g) {
            size_t at = static_cast<size_t>(row * pictureWidth + 8 * g);
            uint64_t grey;
            std::memcpy(&grey, lit + at, 8);
            grey &= spread[masks[static_cast<size_t>(row * groups + g)]];
            std::memcpy(out + at, &grey, 8);
        }
}

void Preprocessor::process(const uint8_t* video, uint8_t* out) {
    const bool native = height_ == pictureHeight && width_ == pictureWidth;
    if (columnTable_ && !native) {
        resizeBits(video, out);
        return;
    }
    uint8_t* full = native ? out : full_.data();
    if (grey_ && !viaPicture_) {
        greyFromVideo(video, colour_, full);
    } else {
        converter_.invalidate();  // the video memory given is not the last one converted
        converter_.update(video, picture_.data(), colour_);
        const Color* p = picture_.data();
        const size_t n = picture_.size();
        if (grey_) {
            for (size_t i = 0; i < n; ++i) full[i] = luma(p[i]);
        } else {
            for (size_t i = 0; i < n; ++i) full[3 * i] = p[i].r, full[3 * i + 1] = p[i].g, full[3 * i + 2] = p[i].b;
        }
    }
    if (!native) resize(full, channels(), out);
}

// Separable area averaging in exact integers: each row's sums along it, then
// each row's share added to the destination rows it covers.
void Preprocessor::resize(const uint8_t* in, int channels, uint8_t* out) {
    const auto c = static_cast<size_t>(channels);
    const size_t rowWidth = static_cast<size_t>(width_) * c;
    std::fill(sums_.begin(), sums_.begin() + static_cast<long>(static_cast<size_t>(height_) * rowWidth), 0u);
    uint32_t* row = rowSums_.data();
    for (int y = 0; y < pictureHeight; ++y) {
        const uint8_t* line = in + static_cast<size_t>(y) * pictureWidth * c;
        std::fill(row, row + rowWidth, 0u);
        bool any = false;
        for (size_t x = 0; x < pictureWidth; ++x) {
            const size_t first = static_cast<size_t>(columns_.first[x]) * c;
            const uint32_t w0 = columns_.w0[x], w1 = columns_.w1[x];
            for (size_t k = 0; k < c; ++k) {
                uint32_t v = line[x * c + k];
                if (v == 0) continue;
                any = true;
                row[first + k] += w0 * v;
                if (w1 != 0) row[first + c + k] += w1 * v;
            }
        }
        if (!any) continue;
        const auto at = static_cast<size_t>(y);
        uint32_t* top = sums_.data() + static_cast<size_t>(rows_.first[at]) * rowWidth;
        const uint32_t w0 = rows_.w0[at], w1 = rows_.w1[at];
        for (size_t i = 0; i < rowWidth; ++i) top[i] += w0 * row[i];
        if (w1 != 0)
            for (size_t i = 0; i < rowWidth; ++i) top[rowWidth + i] += w1 * row[i];
    }
    toBytes(sums_.data(), static_cast<size_t>(height_) * rowWidth, out);
}

// The same without the overlay, from the bits, and from the last frame
// processed: the sums are linear in the bits, so only the bytes of video
// memory that changed since (a few hundred of 7,168 in a step of play) are
// taken out with their old value and put in with their new, exactly (in
// integers modulo 2^32, whose result is the sum itself). The first frame is a
// change from the dark screen the sums start as.
void Preprocessor::resizeBits(const uint8_t* video, uint8_t* out) {
    constexpr int bytesPerColumn = pictureHeight / 8;
    const auto width = static_cast<size_t>(width_);
    const ColumnTable& table = *columnTable_;
    const auto span = static_cast<size_t>(table.span);
    uint8_t* last = lastVideo_.data();
    uint32_t* sums = bitSums_.data();
    for (size_t word = 0; word < videoMemoryBytes; word += 8) {
        uint64_t before, now;
        std::memcpy(&before, last + word, 8);
        std::memcpy(&now, video + word, 8);
        uint64_t changed = before ^ now;
        if (changed == 0) continue;
        std::memcpy(last + word, &now, 8);
        do {
            const auto byte = static_cast<size_t>(__builtin_ctzll(changed)) / 8;
            changed &= ~(uint64_t{0xFF} << (8 * byte));
            const size_t at = word + byte;
            const size_t x = at / bytesPerColumn, yByte = at % bytesPerColumn;
            const uint32_t* add = &table.sums[(yByte * 256 + (now >> (8 * byte) & 0xFF)) * span];
            const uint32_t* take = &table.sums[(yByte * 256 + (before >> (8 * byte) & 0xFF)) * span];
            uint32_t* to = sums + static_cast<size_t>(table.first[yByte]) * width + static_cast<size_t>(columns_.first[x]);
            const uint32_t w0 = columns_.w0[x], w1 = columns_.w1[x];
            for (size_t k = 0; k < span; ++k, to += width) {
                const uint32_t d = add[k] - take[k];
                to[0] += w0 * d;
                if (w1 != 0) to[1] += w1 * d;
            }
        } while (changed != 0);
    }
    toBytes(sums, static_cast<size_t>(height_) * width, out);
}
