/*
 * Decodes the body of one package annotation into an AnnotationRecord and merges such a record
 * into an existing one. ReadPackageAnnotation checks the lengths before it touches the output,
 * then decodes by kind; ApplyPackageAnnotation copies the fields that the same kind carries.
 */
#include "wire/package_annotation.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "atlbase.h"
#include "wire/package_format.h"

namespace repoclient {
namespace {

uint32_t U16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }
uint32_t U32(const uint8_t* p) { return U16(p) | U16(p + 2) << 16; }

}  // namespace

int32_t PackageAnnotationType(uint8_t kind) {
  namespace ann = wireformat::ann;
  switch (kind) {
    case 1: return ann::kStickyNote;
    case 3: case 5: return ann::kHighlight;
    case 4: case 6: return ann::kBlackout;
    case 7: case 21: return ann::kStamp;
    default: return -1;
  }
}

PackageAnnotationRead ReadPackageAnnotation(uint8_t kind, const uint8_t* body, uint32_t length,
                                            wireformat::AnnotationRecord& out) {
  const int32_t type = PackageAnnotationType(kind);
  if (type < 0) return PackageAnnotationRead::kUnknownKind;
  // The least length covers the fixed fields of each kind: 59 for the stamps is the count at
  // offset 57 plus its two bytes.
  uint32_t least = kind == 1 ? 4 : kind == 3 || kind == 4 ? 8 : kind == 5 || kind == 6 ? 16 : 59;
  if (length < least) return PackageAnnotationRead::kShort;
  uint32_t rectangles = 0, stampTail = 0;
  if (kind == 3 || kind == 4) {
    rectangles = U16(body + 6);
    // Dividing the length avoids an overflow in the count: with 30 bytes and a count of 3, 22 / 8
    // gives 2, which is too few.
    if ((length - 8) / 8 < rectangles) return PackageAnnotationRead::kShort;
  }
  if (kind == 7 || kind == 21) {
    int16_t n = static_cast<int16_t>(U16(body + 57));
    // The count is signed, so a negative one is refused before it is compared as unsigned. length
    // - 59 cannot wrap after the check against least.
    if (n < 0 || static_cast<uint32_t>(n) > length - 59) return PackageAnnotationRead::kShort;
    stampTail = static_cast<uint32_t>(n);
  }
  // The checks that can return kShort are done, so a refused body leaves out unchanged.
  out.type = type;
  switch (kind) {
    case 1: {
      out.position = {static_cast<int32_t>(U16(body)), static_cast<int32_t>(U16(body + 2))};
      const char* text = reinterpret_cast<const char*>(body + 4);
      CComBSTR wide;
      wide.Attach(package::AnsiToBstr(std::string_view(text, strnlen(text, length - 4))));
      out.text = std::wstring(wide.m_str == nullptr ? L"" : wide.m_str, wide.Length());
      break;
    }
    case 3:
    case 4:
      out.color = U32(body);
      for (uint32_t i = 0; i < rectangles; ++i) {
        const uint8_t* r = body + 8 + 8 * i;
        int32_t left = static_cast<int32_t>(U16(r)), top = static_cast<int32_t>(U16(r + 2));
        int32_t right = static_cast<int32_t>(U16(r + 4)), bottom = static_cast<int32_t>(U16(r + 6));
        if (right == 0 || bottom == 0) continue;
        // Values above 32767 are negative as 16-bit numbers and are moved to the edge: 65530,
        // which is -6, becomes 0. The max calls below keep right and bottom from falling short of
        // left and top.
        if (left > 32767) left = 0;
        if (top > 32767) top = 0;
        out.rects.push_back({left, top, std::max(right, left), std::max(bottom, top)});
      }
      break;
    case 5:
    case 6:
      out.start = static_cast<int32_t>(U16(body));
      out.end = static_cast<int32_t>(U16(body + 2));
      out.color = U32(body + 12);
      break;
    default: {
      out.rect = {static_cast<int32_t>(U16(body)), static_cast<int32_t>(U16(body + 2)), 0, 0};
      out.color = U32(body + 4);
      static constexpr int32_t kStampRotation[] = {0, 270, 180, 90};
      // An unlisted rotation byte gives -1, which ApplyPackageAnnotation takes as leaving the old
      // rotation alone.
      out.rotation = body[8] < 4 ? kStampRotation[body[8]] : -1;
      // The bitmap is the 48 bytes from offset 9 followed by the counted tail; the two count bytes
      // at 57 are left out.
      out.bitmap.assign(body + 9, body + 57);
      out.bitmap.insert(out.bitmap.end(), body + 59, body + 59 + stampTail);
      break;
    }
  }
  return PackageAnnotationRead::kRead;
}

void ApplyPackageAnnotation(uint8_t kind, const wireformat::AnnotationRecord& values,
                            wireformat::AnnotationRecord& annotation) {
  annotation.position = values.position;
  if (values.text) annotation.text = values.text;
  if (kind != 1) annotation.color = values.color;
  if (kind == 3 || kind == 4) annotation.rects = values.rects;
  if (kind == 5 || kind == 6) annotation.start = values.start, annotation.end = values.end;
  if (kind == 7 || kind == 21) {
    annotation.rect = values.rect;
    if (values.rotation >= 0) annotation.rotation = values.rotation;
    annotation.bitmap = values.bitmap;
  }
}

}  // namespace repoclient
