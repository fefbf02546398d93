#include "cpm/bdoslog.hpp"
namespace cpm {
void BdosLog::bdosCall(uint16_t, uint8_t, uint16_t, uint16_t, const std::array<uint8_t, 65536>&, uint16_t,
                       const std::array<uint8_t, 65536>&) {}
void BdosLog::biosCall(uint16_t, uint8_t, uint8_t, uint8_t) {}
const char* BdosLog::bdosName(uint8_t) { return "?"; }
const char* BdosLog::biosName(uint8_t) { return "?"; }
void BdosLog::write(const char*, size_t) {}
}  // namespace cpm
