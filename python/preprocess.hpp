// The standard preprocessing of arcade observations, done on the machine's
// video memory: grayscale (ITU-R BT.601 luma), the maximum of two frames, and
// a resize by area averaging (what OpenCV's INTER_AREA does when shrinking).
//
// The screen is one bit a pixel and each lit pixel's colour depends only on
// where it is (white, or the overlay's band), so the maximum of two frames is
// the OR of their video memory, and the picture need not be drawn at all: the
// grey frame is built from the bits, and without the overlay even the resize
// works on the bits: each byte of video memory adds fixed sums to the
// destination pixels it covers, so a frame's sums are the last frame's with
// the bytes that changed taken out and put back in.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "invaders.hpp"

// Area-averaging weights along one axis, from `source` pixels down to
// `destination`: source pixel s feeds destination `first[s]` with weight
// `w0[s]` and the next one with `w1[s]`, both in units of 1/source of a
// destination pixel, exactly (the weights are rationals with that denominator).
struct AreaAxis {
    AreaAxis(int source, int destination);
    int source, destination;
    std::vector<int> first;
    std::vector<uint32_t> w0, w1;
};

// The picture straight from video memory (videoMemoryBytes), as the window
// shows it (with the overlay when colour is on): RGB, three bytes a pixel,
// or BT.601 luma, one byte a pixel; 256 rows of 224.
void rgbFromVideo(const uint8_t* video, bool colour, uint8_t* out);
void greyFromVideo(const uint8_t* video, bool colour, uint8_t* out);

struct ColumnTable;

class Preprocessor {
public:
    // height x width, 1 to 256 by 1 to 224; grey or RGB (3 channels);
    // `viaPicture` builds the grey frame from the RGB picture instead of
    // straight from the bits (only to measure the difference).
    Preprocessor(int height, int width, bool grey, bool colour, bool viaPicture);

    size_t frameSize() const { return static_cast<size_t>(height_) * static_cast<size_t>(width_) * channels(); }
    int channels() const { return grey_ ? 1 : 3; }

    // The observation of this video memory (videoMemoryBytes), into `out`.
    void process(const uint8_t* video, uint8_t* out);

private:
    void resize(const uint8_t* in, int channels, uint8_t* out);
    void resizeBits(const uint8_t* video, uint8_t* out);

    int height_, width_;
    bool grey_, colour_, viaPicture_;
    AreaAxis rows_, columns_;
    // Without the overlay: what each byte of video memory adds to the
    // destination rows, the sums of the last frame processed, and its video memory.
    std::shared_ptr<const ColumnTable> columnTable_;
    std::vector<uint32_t> bitSums_;
    std::vector<uint8_t> lastVideo_;
    std::vector<uint32_t> rowSums_, sums_;
    std::vector<uint8_t> full_;
    std::vector<Color> picture_;
    PictureConverter converter_;
};
