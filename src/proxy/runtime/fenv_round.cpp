// Rounding-mode accessors for the C++ runtime's floating-point conversions (std::from_chars and
// std::to_chars read and set the mode around their fallbacks). With the runtime linked in
// statically these two would be the only reason to load the shared maths library, whose mapping
// alone costs the idle service some 300 KB. Same contract as the C library's: the FE_* values of
// the x87 control word, and a new mode applied to both the x87 unit and SSE. No header: the
// runtime calls them by the C library's names and declarations (<cfenv>).
#include <cfenv>

namespace {
constexpr unsigned kRoundingBits = 0xc00;  // FE_TONEAREST | FE_DOWNWARD | FE_UPWARD | FE_TOWARDZERO
static_assert(FE_TONEAREST == 0 && FE_DOWNWARD == 0x400 && FE_UPWARD == 0x800 &&
              FE_TOWARDZERO == 0xc00);
}  // namespace

extern "C" int fegetround() noexcept {
  unsigned short cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  return cw & kRoundingBits;
}

extern "C" int fesetround(int mode) noexcept {
  if ((static_cast<unsigned>(mode) & ~kRoundingBits) != 0) return 1;
  unsigned short cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  cw = static_cast<unsigned short>((cw & ~kRoundingBits) | static_cast<unsigned>(mode));
  __asm__ volatile("fldcw %0" : : "m"(cw));
  unsigned int csr;
  __asm__ volatile("stmxcsr %0" : "=m"(csr));
  csr = (csr & ~(kRoundingBits << 3)) | (static_cast<unsigned>(mode) << 3);
  __asm__ volatile("ldmxcsr %0" : : "m"(csr));
  return 0;
}
