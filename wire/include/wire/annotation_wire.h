// The annotation body: one "HV:ann" element per annotation, in the page's
// reply ("HV:annotations"), in the document's annotation listing, and in
// the update requests ("HV:annotations" of changed annotations, "HV:col"
// of new ones).  One codec for both sides: the client reads replies and
// builds requests with it, the local engine reads requests and writes
// replies with it, so both agree on every value.
//
// AnnotationRecord holds every value of every kind flat; which ones a kind
// uses is the kind's table in annotation_wire.cpp (the same table drives
// reading and writing).  Values of other kinds keep their defaults.
//
// Readings: integers of any integer kind (a 64-bit one cut to its low 32
// bits), 16-bit values the low 16 bits of the integer, colours hexadecimal
// text ("0x%06x" when written; leading blanks and a "0x" prefix accepted,
// the first other character ends the number, no digit is 0), texts null
// when the value holds no string, dates VT_DATE, byte arrays VT_ARRAY of
// VT_UI1.  A value the XML reader could not parse (VT_ERROR) counts as
// missing.  A required value that is missing, an entry of "HV:rects" or
// "HV:points" with another id or another number of values, a byte array of
// another type, or a kind outside 0..17: 0x8004030D.
//
// Errors: the readers throw HRESULT kHrBadResponse; nothing else is thrown
// but std::bad_alloc.
// Thread safety: reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/prop_val.h"
#include "wintypes.h"

namespace repoclient::wireformat {

// The kinds ("HV:anntype", Annotation_Type).
namespace ann {
inline constexpr int32_t kHighlight = 0, kBlackout = 2, kStrikeout = 4, kUnderline = 6, kStickyNote = 8,
                         kAttachment = 9, kTextbox = 10, kBitmap = 11, kLine = 12, kRectangle = 13, kPolygon = 14,
                         kCallout = 15, kStamp = 16, kFreehand = 17, kUnknown = 18;
}  // namespace ann

// Property ids of the annotation body.
namespace annid {
inline constexpr ULONG kAnnotations = 100132;  // HV:annotations
inline constexpr ULONG kCol = 100332;          // HV:col
inline constexpr ULONG kAnn = 100442;          // HV:ann
inline constexpr ULONG kType = 100443;         // HV:anntype
inline constexpr ULONG kId = 10009;            // HV:id
inline constexpr ULONG kTempId = 100448;       // HV:tempid
inline constexpr ULONG kSid = 100714;          // HV:sid
inline constexpr ULONG kCreated = 100700;      // HV:created
inline constexpr ULONG kLastModified = 10003;  // HV:lastmodified
inline constexpr ULONG kProtect = 100830;      // HV:protect
inline constexpr ULONG kPrivate = 100875;      // HV:private
inline constexpr ULONG kComment = 100743;      // HV:comment
inline constexpr ULONG kPageNum = 100104;      // HV:pagenum
inline constexpr ULONG kRects = 100449, kRect = 100450;
inline constexpr ULONG kPoints = 100701, kPoint = 100702;
inline constexpr ULONG kX = 100453, kY = 100454, kX1 = 100455, kY1 = 100456, kX2 = 100457, kY2 = 100458;
inline constexpr ULONG kStartPos = 100744, kEndPos = 100745;
inline constexpr ULONG kColor = 100746, kFillColor = 100445, kLineColor = 100750, kEndColor = 100462;
inline constexpr ULONG kForeColor = 100444, kColorMask = 100751;
inline constexpr ULONG kText = 100034, kKeepHistory = 100765, kRevisions = 100831;
inline constexpr ULONG kFilename = 100715, kMime = 100087, kSize = 100190, kBitmap = 100767;
inline constexpr ULONG kLineStyle = 100752, kBoxStyle = 100704, kThickness = 100705, kOpacity = 100834;
inline constexpr ULONG kTextSize = 210290, kRotation = 100140;
inline constexpr ULONG kStartX = 100755, kStartY = 100756, kEndX = 100757, kEndY = 100758;
inline constexpr ULONG kBeginStyle = 100708, kEndStyle = 100709;
inline constexpr ULONG kFocusX = 100759, kFocusY = 100760, kFocusStyle = 100829;
inline constexpr ULONG kStampId = 100145, kStampOwnerSid = 210162;
}  // namespace annid

struct AnnotationRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const AnnotationRect&) const = default;
};

struct AnnotationPoint {
  int32_t x = 0, y = 0;
  bool operator==(const AnnotationPoint&) const = default;
};

struct AnnotationRecord {
  // ---- common ----
  int32_t type = ann::kHighlight;
  int32_t id = 0;      // HV:id; 0 while not stored
  int32_t tempId = 0;  // HV:tempid of a creation
  std::optional<std::wstring> creatorSid;
  DATE created = 0, lastModified = 0;
  bool isProtected = false, isPrivate = false;
  std::optional<std::wstring> comment;

  // ---- kind values ----
  uint32_t color = 0, fillColor = 0, lineColor = 0, endColor = 0;
  std::vector<AnnotationRect> rects;    // linked kinds
  std::vector<AnnotationPoint> points;  // polygon, freehand; (-1, -1) breaks strokes
  int32_t start = -1, end = -1;         // linked kinds' text range
  AnnotationPoint position;             // sticky note, attachment
  AnnotationPoint begin, finish;        // line
  AnnotationPoint focus;                // callout
  AnnotationRect rect;                  // textbox, bitmap, rectangle, callout, stamp
  std::optional<std::wstring> text;
  bool keepHistory = false;
  int32_t revisions = 0;
  std::wstring filename, mimeType;
  uint64_t size = 0;
  std::vector<uint8_t> bitmap;  // attachment icon, bitmap, stamp data
  int32_t lineStyle = 0, boxStyle = 0, beginStyle = 0, endStyle = 0, focusStyle = 0;
  int32_t rotation = 0, textSize = 12, stampId = 0;
  uint16_t thickness = 0, opacity = 0;
  std::optional<std::wstring> stampOwnerSid;

  bool operator==(const AnnotationRecord&) const = default;
};

// Which form an element has: a reply carries the server's values (id,
// creator, dates, revisions, size, stamp owner); a request the client's
// (temporary id or id, no server values).
enum class AnnotationForm { kReply, kRequest };

enum class AnnotationRead {
  kRead,     // `out` holds the annotation
  kSkipped,  // a kind without a class (1, 3, 5, 7): only HV:anntype was read
};

// True for the kinds that have a class (0, 2, 4, 6, 8..17).
bool IsAnnotationKind(int32_t type);

// Reads one "HV:ann" element into `out` (which should start as a default
// record: values the element does not carry keep their defaults).
AnnotationRead ReadAnnotation(const PropVal& element, AnnotationForm form, AnnotationRecord& out);

// The reply element of `r`: every common value (HV:sid and HV:comment only
// when set), every value of its kind, and HV:pagenum when `pageNum` is set
// (the document's listing).
PropVal AnnotationReplyElement(const AnnotationRecord& r, std::optional<int32_t> pageNum = std::nullopt);

// One value of a request element: a property, or (texts, the rectangle and
// point lists) a child element.
struct AnnotationValue {
  PropVal value;
  bool asProperty = true;
};

// The values a kind writes into its request element, coordinates limited
// to 0..2147483647 where the kind limits them (in the request only).
std::vector<AnnotationValue> AnnotationKindValues(const AnnotationRecord& r);

// The limits the kinds apply to their own values before they are written:
// a blackout's colour other than 0 becomes 0xFFFFFF; thickness, opacity and
// text size to their kinds' ranges.
void LimitAnnotationValues(AnnotationRecord& r);

// The whole request element of `r`: HV:tempid (id 0) or HV:id, HV:anntype,
// HV:comment, HV:protect, HV:private and the kind values, in ascending
// order of property id.
PropVal AnnotationRequestElement(const AnnotationRecord& r);

// "HV:r" with "HV:x1" = left, "HV:y1" = top, "HV:x2" = right, "HV:y2" =
// bottom; "HV:pt" with "HV:x" and "HV:y" (32-bit integers, in that order).
PropVal AnnotationRectElement(const AnnotationRect& r);
PropVal AnnotationPointElement(const AnnotationPoint& p);

// The colour text "0x%06x", and its reading.
std::wstring ColourText(uint32_t colour);
uint32_t ColourOf(const wchar_t* text);

// The defaults of a new annotation of `type` (a kind with a class).
AnnotationRecord DefaultAnnotation(int32_t type);

}  // namespace repoclient::wireformat
