// The BDOS on image drives: the calls whose drive is a disk image go to that
// image's CP/M file system (cpmfs.cpp); the checks CP/M makes before them
// (a drive write-protected by function 28, an FCB that does not fit in
// memory) and the errors it reports (Bad Sector, R/O, File R/O) are made
// here, in the machine's terms.
#include <cstring>

#include "cpm/fcb.hpp"
#include "cpm/image.hpp"
#include "cpm/machine.hpp"

namespace cpm {

void writeDiskParameterBlock(std::array<uint8_t, 65536>& memory);  // bdos.cpp

namespace {
constexpr int fcbEx = fcb::ex, fcbS2 = fcb::s2;
}

ImageFileSystem* Machine::imageFileSystem(int drive) {
    if (drive < 0 || drive > 15) return nullptr;
    Disk* disk = drives_.image(drive);
    auto& fs = imageFs_[static_cast<size_t>(drive)];
    if (disk == nullptr) {
        fs.reset();
        return nullptr;
    }
    uint32_t mapping = drives_.mappings(drive);
    if (!fs || imageMapping_[static_cast<size_t>(drive)] != mapping) {
        fs = std::make_unique<ImageFileSystem>(*disk);
        imageMapping_[static_cast<size_t>(drive)] = mapping;
    }
    return fs.get();
}

void Machine::logOutImages(uint16_t drives) {
    for (int d = 0; d < 16; ++d)
        if ((drives >> d & 1) && imageFs_[static_cast<size_t>(d)]) imageFs_[static_cast<size_t>(d)]->logOut();
    if (imageSearch_ >= 0 && (drives >> imageSearch_ & 1)) imageSearch_ = -1;
}

bool Machine::imageCall(uint8_t function, uint16_t de, uint16_t& result) {
    auto& m = cpu_.memory;
    int drive = -1;
    switch (function) {
        case 13: drive = 0; break;
        case 18:
            if (imageSearch_ < 0) return false;
            drive = imageSearch_;
            break;
        case 17:
            if (m[de] == '?') {
                drive = drive_;
                break;
            }
            [[fallthrough]];
        case 15: case 16: case 19: case 20: case 21: case 22: case 23: case 30: case 33: case 34: case 35: case 40: {
            int named = fcb::driveOf(m[de]);  // 0 and 1FH: the current drive
            drive = named < 0 ? drive_ : named;
            break;
        }
        case 27: case 31: drive = drive_; break;
        case 29: {  // the R/O vector: the drives function 28 protected and the images that cannot be written
            uint16_t vector = readOnly_;
            for (int d = 0; d < 16; ++d)
                if (Disk* disk = drives_.image(d); disk != nullptr && disk->readOnly()) vector |= static_cast<uint16_t>(1u << d);
            result = vector;
            return true;
        }
        default: return false;
    }
    ImageFileSystem* fs = imageFileSystem(drive);
    if (function == 17) imageSearch_ = fs ? drive : -1;
    if (fs == nullptr) {
        if (function == 31) writeDiskParameterBlock(m);  // the folder drives' own again
        return false;
    }
    bool everything = function == 17 && m[de] == '?';
    if (function != 13 && function != 18 && function != 27 && function != 31 && !everything) fcbDrive(de);  // selects it, logs it in
    // The 128 bytes at the DMA address, read and written around the end of memory as the BDOS would.
    uint8_t record[128];
    auto fromDma = [&] {
        for (int i = 0; i < 128; ++i) record[i] = m[static_cast<uint16_t>(dma_ + i)];
    };
    auto toDma = [&] {
        for (int i = 0; i < 128; ++i) m[static_cast<uint16_t>(dma_ + i)] = record[i];
    };
    uint8_t* f = &m[de];
    bool fits = de <= 0xFFDC;
    try {
        uint8_t a = 0;
        switch (function) {
            case 13:
                if (!fs->loggedIn()) fs->logIn();
                a = fs->dollarFile(user_ & 15) ? 0xFF : 0;
                break;
            case 15:
                if (!fits) { a = 0xFF; break; }
                fcb::beforeOpen(f);  // the module number cleared
                a = fs->open(f, user_);
                break;
            case 16:
                if (!fits) { a = 0xFF; break; }
                a = (readOnly_ >> drive & 1) ? 0 : fs->close(f, user_);  // nothing is written on a R/O disk
                break;
            case 17:
                if (m[de] != '?') {
                    if (!fits) { a = 0xFF; imageSearch_ = -1; break; }
                    if (f[fcbEx] != '?') f[fcbS2] = 0;
                }
                if (!fits) {  // '?' at the very end of memory: the FCB's first byte is all it needs
                    uint8_t all[15] = {'?'};
                    a = fs->searchFirst(all, user_, record);
                } else {
                    a = fs->searchFirst(f, user_, record);
                }
                if (a != 0xFF) toDma();
                break;
            case 18:
                a = fs->searchNext(record);
                if (a != 0xFF) toDma();
                break;
            case 19:
                checkWritable(drive);
                a = fits ? fs->erase(f, user_) : 0xFF;
                break;
            case 20:
                if (!fits) { a = 1; break; }
                a = fs->readSequential(f, user_, record);
                if (a == 0) toDma();
                break;
            case 21:
                checkWritable(drive);
                if (!fits) { a = 1; break; }
                fromDma();
                a = fs->writeSequential(f, user_, record);
                break;
            case 22: {
                checkWritable(drive);
                FileName name;
                if (!fits || user_ > 15 || !fileNameFromFcb(f + 1, name, false)) { a = 0xFF; break; }
                fcb::beforeMake(f);
                a = fs->make(f, user_);
                break;
            }
            case 23: {
                checkWritable(drive);
                FileName to;
                if (!fits || !fileNameFromFcb(f + 17, to, false)) { a = 0xFF; break; }
                a = fs->rename(f, user_);
                break;
            }
            case 27: {
                if (!fs->loggedIn()) fs->logIn();
                // The drive's ALV that SELDSK's header names, where the BIOS laid one out.
                const auto& bits = fs->allocation();
                uint16_t vector = disks_.allocationVector(drive);
                size_t n = bits.size();
                if (vector == 0) {
                    vector = allocationVector;
                    n = std::min<size_t>(n, checkVector - allocationVector);
                }
                for (size_t i = 0; i < n; ++i) m[static_cast<uint16_t>(vector + i)] = bits[i];
                result = vector;
                return true;
            }
            case 30: a = fits ? fs->setAttributes(f, user_) : 0xFF; break;
            case 31: {
                if (uint16_t own = disks_.parameterBlock(drive)) {  // the one SELDSK's header names
                    result = own;
                    return true;
                }
                auto dpb = fs->parameterBlock();
                for (size_t i = 0; i < dpb.size(); ++i) m[static_cast<uint16_t>(diskParameterBlock + i)] = dpb[i];
                result = diskParameterBlock;
                return true;
            }
            case 33:
                if (!fits) { a = 4; break; }
                a = fs->readRandom(f, user_, record);
                if (a == 0) toDma();
                break;
            case 34: case 40:
                checkWritable(drive);
                if (!fits) { a = 5; break; }
                fromDma();
                a = fs->writeRandom(f, user_, record, function == 40);
                break;
            case 35: a = fits ? fs->fileSize(f, user_) : 0xFF; break;
        }
        result = a;
        return true;
    } catch (const ImageError& error) {
        imageSearch_ = -1;
        fs->logOut();  // what the directory holds is read again after the error
        bdosError(drive, error.kind == ImageError::badSector ? "Bad Sector"
                         : error.kind == ImageError::readOnly ? "R/O"
                                                              : "File R/O");
    }
}

bool Machine::loadFromImage(ImageFileSystem& fs, int user, const FileName& name, std::string& error) {
    uint8_t fcb[36] = {};
    std::memcpy(fcb + 1, name.data(), 11);
    try {
        if (fs.open(fcb, user) == 0xFF) return false;
        uint32_t room = programRoom(), loaded = 0;
        uint8_t record[128];
        while (fs.readSequential(fcb, user, record) == 0) {
            if (loaded + 128 > room) {
                error = hostName(name) + " is larger than " + std::to_string(room) +
                        " bytes: a program loads at 0100H and must end below the command processor at E400H";
                return false;
            }
            for (int i = 0; i < 128; ++i) cpu_.memory[static_cast<uint16_t>(programBase + loaded + i)] = record[i];
            loaded += 128;
        }
        return true;
    } catch (const ImageError&) {
        fs.logOut();
        error = hostName(name) + ": a sector of " + shownPath(fs.disk().path()) + " cannot be read";
        return false;
    }
}

}  // namespace cpm
