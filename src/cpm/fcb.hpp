// The file control block: its fields, and what each BDOS function 15 to 40
// reads, sets and clears in it, as CP/M 2.2 does. Both kinds of drive (host
// folders and disk images) follow these rules; this is the one place they
// are written down, and the helpers below are how the BDOS applies them.
//
// The 36 bytes (CP/M 2.2's names):
//   dr      0      drive: 0 the current one, 1-16 A: to P:. Only the low
//                  five bits count; 1FH is the current drive too (CP/M 2.2
//                  selects nothing for 0 and 1FH), 17-30 name drives Q: to ^:
//                  that do not exist (a select error). '?' (3FH) in search
//                  first: every entry of the current drive.
//   f1-f8  1-8     the name; bit 7 of f1-f4 are attributes programs keep
//   t1-t3  9-11    the type; t1' read-only, t2' system, t3' archive
//   ex     12      the extent in the module, 0-31
//   s1     13      reserved: open and make clear it
//   s2     14      the module (the extent's high bits, 0-15); open, make and
//                  search first (ex not '?') clear it before they use the FCB
//   rc     15      records in the FCB's extent, 0-128
//   d0-d15 16-31   the extent's directory entry's block numbers
//   cr     32      the next record in the extent, 0-127 (128: the extent done)
//   r0-r2  33-35   the random record, low byte first
//
// Per function (a byte not named is neither read nor changed; every file
// function leaves dr as the program gave it, except that a dr naming the
// current drive, low five bits 0 or 1FH, is left 0, as CP/M 2.2 leaves it):
//   15 open        reads dr f1-t3 (7 bits, '?' matches anything) ex ('?': 0);
//                  clears s2 first; sets f1-t3 to the directory's bytes (its
//                  attribute bits), s1 0, rc and d0-d15 for ex. ex, cr and
//                  r0-r2 stay the program's.
//   16 close       reads dr f1-t3 ex s2; sets nothing.
//   17 search      reads dr f1-t3 ex; clears s2 unless ex is '?'. 18 reads no FCB.
//   19 erase       reads dr f1-t3 ('?' matches anything); sets nothing.
//   20 read seq.   reads dr f1-t3 ex s2 rc cr; sets cr (+1); at the end of an
//                  extent (cr 128) ex, s2, rc and d0-d15 for the next one.
//   21 write seq.  reads dr f1-t3 t1' ex s2 rc cr; sets cr, rc, d0-d15 and,
//                  moving to the next extent, ex and s2. After record 127 of an
//                  extent cr is 128 (the next write moves on): function 36
//                  gives the same record as CP/M 2.2's ex+1, cr 0.
//   22 make        reads dr f1-t3 ex; clears s2, s1, rc and d0-d15 first
//                  (a file made again keeps none of the old FCB); cr and
//                  r0-r2 stay the program's.
//   23 rename      reads dr f1-t3 and the new name in d1-d11 (the FCB at DE+16);
//                  sets d0 to the user number (dr's bits 5-7 kept), as
//                  CP/M 2.2 does. Rename keeps the file's attributes.
//   30 attributes  reads dr f1-t3 with their bit 7; sets nothing.
//   33 read random reads dr f1-t3 r0-r2; sets ex, s2 and cr (the record, so
//                  that the next sequential read reads it again), rc and
//                  d0-d15 for that extent. r2 not 0: error 6, nothing set.
//   34, 40         as 33, and t1' read (File R/O when set).
//   35 file size   reads dr f1-t3 ('?' matches anything); sets r0-r2 to the
//                  records of the largest file matched (0 when none: FFH).
//   36 set random  reads ex s2 cr; sets r0-r2.
//
// TARVOK keeps no write flag in s2's bit 7 on a folder drive (the host file
// is the truth, a close has nothing to write): s2 is the module alone.
//
// On an image drive (cpmfs.cpp) the FCB is the file's only state between
// calls, as on CP/M 2.2, and the rules above hold with CP/M 2.2's own
// differences: s2's bit 7 is CP/M's write flag (open and an extent opened
// set it, a write that adds a block or a record clears it; a close with it
// set writes nothing and answers 0); after record 127 of an extent written
// sequentially the next extent is opened (or made) at once, so ex moves on
// and cr is 0 (cr 128 only when the directory is full: the next write
// answers 1); a random read or write that cannot reach its extent leaves s2
// C0H; erase and rename stop with File R/O at the first read-only entry;
// make and rename refuse a name CP/M cannot spell (FF) and users 16-31
// make nothing.
#pragma once

#include <cstdint>

namespace cpm::fcb {

inline constexpr int dr = 0, f1 = 1, f8 = 8, t1 = 9, t2 = 10, t3 = 11, ex = 12, s1 = 13, s2 = 14, rc = 15, d0 = 16,
                     cr = 32, r0 = 33, r1 = 34, r2 = 35;
inline constexpr int size = 36;
inline constexpr int nameBytes = 11;  // f1-t3
inline constexpr int renameTo = 16;   // the new name's FCB in rename (its dr is d0)
inline constexpr uint8_t attributeBit = 0x80;
inline constexpr uint8_t everything = '?';  // dr of a search for every entry
inline constexpr uint32_t recordsPerExtent = 128;
inline constexpr uint32_t extentsPerModule = 32;
inline constexpr uint32_t maxRecords = 65536;  // 8 MiB a file

// The drive a dr byte names: -1 the current drive (low five bits 0 or 1FH),
// 0-29 otherwise (16 and up are no drive).
int driveOf(uint8_t dr);
// The dr byte as a file function leaves it.
uint8_t drAfterCall(uint8_t dr);

// The FCB's extent counted from the file's start: s2's six low bits and ex's five.
uint32_t extentOf(const uint8_t* f);
// ex and s2 for an extent counted from the file's start (s2's two high bits kept).
void setExtent(uint8_t* f, uint32_t extent);
// The record the FCB's sequential position names (function 36): extent * 128 + cr.
uint32_t sequentialRecord(const uint8_t* f);
// r0-r2.
uint32_t randomRecord(const uint8_t* f);
void setRandomRecord(uint8_t* f, uint32_t record);
// Functions 33, 34 and 40: ex, s2 and cr from a record below 65,536.
void seek(uint8_t* f, uint32_t record);

// The bits 7 of f1-t3 as bits 0-10.
uint16_t attributes(const uint8_t* f);

// What open (15) and make (22) do to the FCB before they look at it; make
// also clears what a file made anew has none of.
void beforeOpen(uint8_t* f);
void beforeMake(uint8_t* f);
// rc of extent `extent` of a file whose directory entry holds extents up to
// `entryLast`, with `entryRc` records in that last one (CP/M 2.2's rule:
// 128 before it, its own rc at it, 0 after it).
uint8_t recordCount(uint32_t extent, uint32_t entryLast, uint8_t entryRc);

}  // namespace cpm::fcb
