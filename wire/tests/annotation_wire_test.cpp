// The annotation codec: every kind through the XML reply and request and
// back, what each kind requires, the readings of its values, and the
// bodies it refuses.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "oleauto.h"
#include "wire/error_codes.h"
#include "wire/prop_kinds.h"
#include "wire/prop_val_reader.h"
#include "wire/property_dictionary.h"
#include "wire/annotation_wire.h"
#include "wire/xml_reply_writer.h"

namespace repoclient::wireformat {

// Failures name the values that differ.
void PrintTo(const AnnotationRecord& r, std::ostream* os) {
  // Renders an absent string as (null) and an empty one as nothing, so a failure shows which of
  // the two came back. Characters outside printable ASCII become "?", which keeps the output to
  // plain narrow text.
  auto text = [](const std::optional<std::wstring>& t) {
    if (!t) return std::string("(null)");
    std::string out;
    for (wchar_t c : *t) out += c >= 32 && c < 127 ? static_cast<char>(c) : '?';
    return out;
  };
  *os << "{type " << r.type << " id " << r.id << " temp " << r.tempId << " sid " << text(r.creatorSid)
      << " dates " << r.created << "/" << r.lastModified << " protect " << r.isProtected << " private "
      << r.isPrivate << " comment " << text(r.comment) << " colours " << r.color << "/" << r.fillColor << "/"
      << r.lineColor << "/" << r.endColor << " rects " << r.rects.size() << " points " << r.points.size()
      << " range " << r.start << ".." << r.end << " position " << r.position.x << "," << r.position.y
      << " begin " << r.begin.x << "," << r.begin.y << " finish " << r.finish.x << "," << r.finish.y
      << " focus " << r.focus.x << "," << r.focus.y << " rect " << r.rect.left << "," << r.rect.top << ","
      << r.rect.right << "," << r.rect.bottom << " text " << text(r.text) << " keep " << r.keepHistory
      << " revisions " << r.revisions << " file " << text(r.filename) << " mime " << text(r.mimeType)
      << " size " << r.size << " bitmap " << r.bitmap.size() << " styles " << r.lineStyle << "/" << r.boxStyle
      << "/" << r.beginStyle << "/" << r.endStyle << "/" << r.focusStyle << " rotation " << r.rotation
      << " textsize " << r.textSize << " stamp " << r.stampId << " thickness " << r.thickness << " opacity "
      << r.opacity << " owner " << text(r.stampOwnerSid) << "}";
}

namespace {

using namespace annid;

class AnnotationWire : public ::testing::Test {
 protected:
  // Fills the property map only when it is still empty, so a map that something else in the
  // process has already filled is used as it stands.
  static void SetUpTestSuite() {
    if (PropertyIdMap().empty()) InitializePropertyMap();
  }
};

// The tree the client's XML reader makes of the element's XML.
std::shared_ptr<PropVal> ThroughXml(const PropVal& element) {
  // Writes the element and feeds the bytes to the reader in one Parse call, with Finish before the
  // result is taken. The round-trip tests assert that the result is not null before they read it.
  const std::string xml = BuildXmlReply(element);
  PropValReader reader;
  reader.Parse(xml.data(), xml.size());
  reader.Finish();
  return reader.GetResult();
}

// 2026-03-04 05:06:07 and a day later, whole seconds.
constexpr DATE kCreated = 46085.0 + (5 * 3600 + 6 * 60 + 7) / 86400.0;
// The time of day is 18367 seconds (18000 + 360 + 7), divided by 86400.0 to give the fraction of a
// day that a DATE holds. Adding 1 moves a whole day and leaves that fraction alone.
constexpr DATE kModified = kCreated + 1;

// The id decides the shared flags: even ids are protected, multiples of 3 are private, odd ids
// carry a comment. Id 20 is protected, not private and has no comment; id 21 is private and has
// one. Changing an id in EveryKind therefore changes what that record covers. The comment text
// mixes a line break, XML's special characters, an accented letter and a character beyond 16 bits.
AnnotationRecord Common(int32_t type, int32_t id) {
  AnnotationRecord r = DefaultAnnotation(type);
  r.id = id;
  r.creatorSid = L"S-1-5-21-1-2-3-1001";
  r.created = kCreated;
  r.lastModified = kModified;
  r.isProtected = id % 2 == 0;
  r.isPrivate = id % 3 == 0;
  if (id % 2 == 1) r.comment = L"a comment\r\nwith \"quotes\" & <marks> \u00e9\U0001F600";
  return r;
}

// One annotation of every kind, each value away from its default.
std::vector<AnnotationRecord> EveryKind() {
  // The records feed both round-trip tests, the required-value test and the cut test, so a kind or
  // value added here is picked up by each of them.
  std::vector<AnnotationRecord> all;
  for (int32_t type : {ann::kHighlight, ann::kBlackout, ann::kStrikeout, ann::kUnderline}) {
    AnnotationRecord r = Common(type, 10 + type);
    r.color = 0x123456;
    // The second rectangle has a negative left edge and the largest 32-bit right edge. Both must
    // come back unchanged, in the request form as well.
    r.rects = {{1, 2, 30, 40}, {-5, 0, 2147483647, 7}};
    r.start = 5;
    r.end = 9;
    all.push_back(r);
  }
  // An empty rectangle list is a case of its own: it has to come back as an empty list and not be
  // refused as a missing value.
  AnnotationRecord empty = Common(ann::kHighlight, 31);
  empty.rects.clear();
  all.push_back(empty);
  AnnotationRecord note = Common(ann::kStickyNote, 20);
  note.color = 0xFFFF;
  // The negative y is deliberate: the request test expects it back as -200, so a sticky note is
  // not among the kinds whose coordinates are raised to 0.
  note.position = {100, -200};
  note.text = L"note\r\ntext";
  note.keepHistory = true;
  note.revisions = 4;
  all.push_back(note);
  AnnotationRecord attachment = Common(ann::kAttachment, 21);
  attachment.position = {7, 8};
  attachment.filename = L"report.pdf";
  attachment.mimeType = L"application/pdf";
  // Larger than 32 bits can hold: a step that cut it to 32 bits would give 705032704, and the
  // comparison would fail.
  attachment.size = 5000000000ull;
  attachment.bitmap = {0, 1, 2, 255};
  all.push_back(attachment);
  AnnotationRecord textbox = Common(ann::kTextbox, 22);
  // Present but empty, which an optional string keeps apart from absent.
  textbox.text = L"";
  textbox.fillColor = 0xFFFFFF;
  textbox.lineColor = 0x10;
  textbox.lineStyle = 3;
  // The thickness of 255 here and the text size of 1638 below are the upper limits that the limits
  // test expects for text boxes, so neither would be changed by limiting.
  textbox.thickness = 255;
  textbox.opacity = 50;
  textbox.textSize = 1638;
  textbox.rect = {1, 2, 3, 4};
  all.push_back(textbox);
  AnnotationRecord bitmap = Common(ann::kBitmap, 23);
  bitmap.rect = {10, 20, 110, 220};
  bitmap.opacity = 0;
  bitmap.rotation = 270;
  // Much longer than the four-byte bitmaps of the attachment and the stamp, so a long binary value
  // goes through the writer and the reader too.
  bitmap.bitmap = std::vector<uint8_t>(3000, 0xA5);
  all.push_back(bitmap);
  AnnotationRecord line = Common(ann::kLine, 24);
  line.color = 0xFF;
  line.begin = {1, 2};
  line.finish = {3000, 4000};
  line.beginStyle = 1;
  line.endStyle = 2;
  line.lineStyle = 4;
  line.thickness = 9;
  line.opacity = 99;
  line.endColor = 0xABCDEF;
  all.push_back(line);
  AnnotationRecord rectangle = Common(ann::kRectangle, 25);
  rectangle.fillColor = 1;
  rectangle.lineColor = 2;
  rectangle.lineStyle = 1;
  rectangle.boxStyle = 2;
  rectangle.thickness = 0;
  rectangle.opacity = 100;
  rectangle.rect = {0, 0, 5, 5};
  all.push_back(rectangle);
  for (int32_t type : {ann::kPolygon, ann::kFreehand}) {
    AnnotationRecord vector = Common(type, 26 + type);
    vector.color = 0x00FF00;
    vector.thickness = 3;
    vector.opacity = 77;
    // The {-1, -1} entry marks a break between strokes. It must survive the request form, so the
    // points of these two kinds cannot be limited like the ends of a line.
    vector.points = {{1, 1}, {2, 3}, {-1, -1}, {4, 5}};
    vector.lineStyle = type == ann::kPolygon ? 2 : 0;
    all.push_back(vector);
  }
  AnnotationRecord callout = Common(ann::kCallout, 27);
  callout.lineColor = 3;
  callout.fillColor = 4;
  callout.focus = {50, 60};
  callout.lineStyle = 1;
  callout.focusStyle = 3;
  callout.thickness = 2;
  callout.opacity = 80;
  callout.text = L"callout";
  callout.textSize = 1;
  callout.rect = {5, 6, 7, 8};
  all.push_back(callout);
  AnnotationRecord stamp = Common(ann::kStamp, 28);
  stamp.rotation = 90;
  stamp.opacity = 60;
  stamp.color = 0xC0C0C0;
  stamp.rect = {1, 1, 64, 32};
  stamp.stampId = 7;
  stamp.stampOwnerSid = L"S-1-5-21-9-9-9-500";
  stamp.bitmap = {0x28, 0, 0, 0};
  all.push_back(stamp);
  // Sets nothing but the rectangle, so the stamp id, owner and bitmap stay at their defaults.
  // Together with the stamp above it covers both the filled and the bare form.
  AnnotationRecord publicStamp = Common(ann::kStamp, 29);
  publicStamp.rect = {0, 0, 1, 1};
  all.push_back(publicStamp);
  return all;
}

TEST_F(AnnotationWire, EveryKindRoundTripsThroughTheXmlReply) {
  for (const AnnotationRecord& r : EveryKind()) {
    std::shared_ptr<PropVal> tree = ThroughXml(AnnotationReplyElement(r));
    // A missing tree ends the test here, since the next statement dereferences it.
    ASSERT_TRUE(tree) << r.type;
    AnnotationRecord back;
    // The form tells the reader which set of values to expect; it has to match the function that
    // built the element.
    ASSERT_EQ(ReadAnnotation(*tree, AnnotationForm::kReply, back), AnnotationRead::kRead) << r.type;
    EXPECT_EQ(back, r) << "kind " << r.type << " id " << r.id;
  }
}

TEST_F(AnnotationWire, EveryKindRoundTripsThroughTheXmlRequest) {
  // Taken by value because the loop rewrites the ids before building the request.
  for (AnnotationRecord r : EveryKind()) {
    // Records with an even id become new annotations, known by temporary id 3 with id 0; the
    // others keep their id and have no temporary one. Id 20 is sent as temporary id 3, id 21 as id
    // 21. A request names an annotation by one of the two, so both ways are covered.
    r.tempId = r.id % 2 == 0 ? 3 : 0;
    if (r.tempId != 0) r.id = 0;
    std::shared_ptr<PropVal> tree = ThroughXml(AnnotationRequestElement(r));
    ASSERT_TRUE(tree) << r.type;
    AnnotationRecord back;
    ASSERT_EQ(ReadAnnotation(*tree, AnnotationForm::kRequest, back), AnnotationRead::kRead) << r.type;
    // What only the server sends is not in a request; the kinds that
    // limit coordinates send negative ones as 0.
    AnnotationRecord expected = r;
    // The expectation starts as a copy of what was sent, and only the values a request drops are
    // reset. Everything else, such as the negative edge of a highlight's rectangle, must come back
    // as it was.
    expected.creatorSid.reset();
    expected.created = expected.lastModified = 0;
    expected.revisions = 0;
    expected.size = 0;
    expected.stampOwnerSid.reset();
    // A request carries the comment as an element, so no comment arrives
    // as an empty one.
    if (!expected.comment) expected.comment = L"";
    EXPECT_EQ(back, expected) << "kind " << r.type;
  }
}

TEST_F(AnnotationWire, RequestsSendNegativeCoordinatesOfLimitedKindsAsZero) {
  AnnotationRecord line = DefaultAnnotation(ann::kLine);
  line.begin = {-4, 5};
  line.finish = {6, -7};
  AnnotationRecord back;
  // The tree is owned by a temporary that lives until the end of the statement, so the reference
  // stays valid for the whole read. The same record is filled by each of the three reads in this
  // test.
  ReadAnnotation(*ThroughXml(AnnotationRequestElement(line)), AnnotationForm::kRequest, back);
  EXPECT_EQ(back.begin, (AnnotationPoint{0, 5}));
  EXPECT_EQ(back.finish, (AnnotationPoint{6, 0}));
  AnnotationRecord stamp = DefaultAnnotation(ann::kStamp);
  // Only the negative edges change: -1 and -2 become 0, while 10 and 20 stay, so the rectangle is
  // clipped and not shifted.
  stamp.rect = {-1, -2, 10, 20};
  ReadAnnotation(*ThroughXml(AnnotationRequestElement(stamp)), AnnotationForm::kRequest, back);
  EXPECT_EQ(back.rect, (AnnotationRect{0, 0, 10, 20}));
  // Strokes keep their breaks.
  AnnotationRecord freehand = DefaultAnnotation(ann::kFreehand);
  freehand.points = {{1, 2}, {-1, -1}};
  ReadAnnotation(*ThroughXml(AnnotationRequestElement(freehand)), AnnotationForm::kRequest, back);
  EXPECT_EQ(back.points, freehand.points);
}

// The element without the value `id` (a new element: copies share lists).
PropVal Without(const PropVal& e, ULONG id) {
  // Starts from the bare id and adds back what is kept, so the source element stays whole and can
  // be cut again with another id. Only the top level is filtered, and each value with the id goes,
  // whether it is a property or a child element.
  PropVal out(e.id, kKindElement);
  if (e.properties)
    for (const PropVal& p : *e.properties)
      if (p.id != id) out.AddProperty(p);
  if (e.children)
    for (const PropVal& c : *e.children)
      if (c.id != id) out.AddChild(c);
  return out;
}

// Gives the ids of the properties first and then those of the child elements, as a value may be
// carried in either list. A list that was never created is passed over.
std::vector<ULONG> ValueIds(const PropVal& e) {
  std::vector<ULONG> ids;
  if (e.properties)
    for (const PropVal& p : *e.properties) ids.push_back(p.id);
  if (e.children)
    for (const PropVal& c : *e.children) ids.push_back(c.id);
  return ids;
}

TEST_F(AnnotationWire, EveryRequiredValueIsRequiredAndEveryOptionalOneIsNot) {
  // The values a reply may leave out, by kind (the others are required).
  const std::set<ULONG> optionalEverywhere = {kComment};
  // Restates by hand which values each kind may lack, apart from the reader's own rules. A value
  // that becomes optional or required in the reader has to be changed here too.
  auto optional = [&](int32_t type, ULONG id) {
    if (optionalEverywhere.count(id)) return true;
    switch (type) {
      case ann::kHighlight: case ann::kBlackout: case ann::kStrikeout: case ann::kUnderline:
        return id == kStartPos || id == kEndPos;
      case ann::kAttachment: return id == kBitmap;
      case ann::kTextbox: case ann::kCallout: return id == kTextSize;
      case ann::kBitmap: return id == kOpacity || id == kRotation;
      case ann::kLine: return id == kEndColor;
      case ann::kFreehand: return id == kLineStyle;
      case ann::kStamp: return id == kOpacity || id == kStampId || id == kStampOwnerSid || id == kBitmap;
      default: return false;
    }
  };
  for (const AnnotationRecord& r : EveryKind()) {
    const PropVal full = AnnotationReplyElement(r);
    // The ids come from what the writer put into this element, so a value it leaves out of one
    // record is not tried on that record. The kind itself is among the required values.
    for (ULONG id : ValueIds(full)) {
      AnnotationRecord out;
      const PropVal cut = Without(full, id);
      if (optional(r.type, id)) {
        EXPECT_NO_THROW(ReadAnnotation(cut, AnnotationForm::kReply, out)) << "kind " << r.type << " id " << id;
      } else {
        // The reader reports a refusal by throwing a plain HRESULT, so the type named here must
        // stay the same as the one it throws.
        EXPECT_THROW(ReadAnnotation(cut, AnnotationForm::kReply, out), HRESULT) << "kind " << r.type << " id " << id;
      }
    }
  }
}

// The type tag and the member of the variant have to agree: VT_I4 goes with lVal.
PropVal IntValue(ULONG id, int32_t v) {
  PropVal p(id);
  p.value.vt = VT_I4;
  p.value.lVal = v;
  return p;
}

PropVal TextValue(ULONG id, const wchar_t* text) {
  PropVal p(id);
  p.SetString(text);
  return p;
}

TEST_F(AnnotationWire, MissingOptionalValuesTakeTheirDefaults) {
  AnnotationRecord out;
  // A highlight whose end comes without its start keeps both at -1; a
  // start alone gives an end of -1.
  AnnotationRecord highlight = Common(ann::kHighlight, 1);
  highlight.start = 5;
  PropVal noStart = Without(AnnotationReplyElement(highlight), kStartPos);
  ReadAnnotation(noStart, AnnotationForm::kReply, out);
  EXPECT_EQ(out.start, -1);
  EXPECT_EQ(out.end, -1);
  ReadAnnotation(Without(AnnotationReplyElement(highlight), kEndPos), AnnotationForm::kReply, out);
  EXPECT_EQ(out.start, 5);
  EXPECT_EQ(out.end, -1);
  // Text sizes default to 12, a line's end colour to 0.
  AnnotationRecord textbox = Common(ann::kTextbox, 2);
  // Set to 40 so that the 12 expected below can only be the default and not the record's own
  // value. The line's end colour of 5 serves the same purpose.
  textbox.textSize = 40;
  out = {};
  ReadAnnotation(Without(AnnotationReplyElement(textbox), kTextSize), AnnotationForm::kReply, out);
  EXPECT_EQ(out.textSize, 12);
  AnnotationRecord line = Common(ann::kLine, 3);
  line.endColor = 5;
  ReadAnnotation(Without(AnnotationReplyElement(line), kEndColor), AnnotationForm::kReply, out);
  EXPECT_EQ(out.endColor, 0u);
  // A stamp without a stamp id ignores the owner SID.
  AnnotationRecord stamp = Common(ann::kStamp, 4);
  // Both the id and the owner are set, and only the id is then cut out. The owner is still in the
  // element, so its absence from the result shows that the reader dropped it.
  stamp.stampId = 3;
  stamp.stampOwnerSid = L"S-1-5-21-1-1-1-1";
  ReadAnnotation(Without(AnnotationReplyElement(stamp), kStampId), AnnotationForm::kReply, out);
  EXPECT_EQ(out.stampId, 0);
  EXPECT_FALSE(out.stampOwnerSid);
}

TEST_F(AnnotationWire, BitmapsAndStampsWithoutAllFourEdgesArePlacedAtTheirPoint) {
  for (int32_t type : {ann::kBitmap, ann::kStamp}) {
    AnnotationRecord r = Common(type, 6);
    r.rect = {1, 2, 3, 4};
    r.bitmap = {1};
    // Leaves three of the four edges. That is not enough for a rectangle, and without a point to
    // fall back on the element is refused.
    PropVal element = Without(AnnotationReplyElement(r), kY2);
    AnnotationRecord out;
    EXPECT_THROW(ReadAnnotation(element, AnnotationForm::kReply, out), HRESULT) << "no HV:x, HV:y";
    element.AddProperty(IntValue(kX, 70));
    element.AddProperty(IntValue(kY, 80));
    ReadAnnotation(element, AnnotationForm::kReply, out);
    // The three edges still in the element (1, 2 and 3) are ignored: the point (70, 80) gives both
    // corners, so the rectangle has no size.
    EXPECT_EQ(out.rect, (AnnotationRect{70, 80, 70, 80})) << type;
  }
}

TEST_F(AnnotationWire, ColoursAreReadAsHexadecimalText) {
  // Leading blanks and a 0x prefix in either case are skipped, and reading stops at the first
  // character that is no hexadecimal digit: "  0x1g2" gives 1. Text without a digit gives 0. Of
  // nine digits the low 32 bits remain, so "123456789" loses its leading 1.
  const struct {
    const wchar_t* text;
    uint32_t colour;
  } cases[] = {{L"FF00", 0xFF00},       {L"0x80", 0x80},   {L"zz", 0},     {L"  0x1g2", 1},
               {L"0X00ffFF", 0xFFFF},  {L"", 0},          {L"0x", 0},     {L"\t12", 0x12},
               {L"123456789", 0x23456789}};
  for (const auto& c : cases) EXPECT_EQ(ColourOf(c.text), c.colour) << std::wstring(c.text).size();
  EXPECT_EQ(ColourOf(nullptr), 0u);
  // Six digits are the minimum, filled with zeros on the left; a value that needs eight keeps all
  // eight.
  EXPECT_EQ(ColourText(0xFF00), L"0x00ff00");
  EXPECT_EQ(ColourText(0x12345678), L"0x12345678");
}

TEST_F(AnnotationWire, KindsWithoutAClassAreSkippedWholeAndBadKindsRefused) {
  for (int32_t type : {1, 3, 5, 7}) {
    // Only the kind: nothing else is asked of it.
    PropVal e(kAnn, kKindElement);
    // With no id, dates or other values present, a skip is only possible if the reader looks at
    // the kind before it asks for the rest.
    e.AddProperty(IntValue(kType, type));
    AnnotationRecord out;
    EXPECT_EQ(ReadAnnotation(e, AnnotationForm::kReply, out), AnnotationRead::kSkipped) << type;
  }
  for (int32_t type : {18, 19, -1, 1000000}) {
    // The remaining values of a valid highlight stay in place, so the kind is the only thing that
    // was altered.
    PropVal e = Without(AnnotationReplyElement(Common(ann::kHighlight, 1)), kType);
    e.AddProperty(IntValue(kType, type));
    AnnotationRecord out;
    EXPECT_THROW(ReadAnnotation(e, AnnotationForm::kReply, out), HRESULT) << type;
  }
}

TEST_F(AnnotationWire, MalformedBodiesAreRefused) {
  AnnotationRecord out;
  // True only for the bad-response code. A body that is read, or refused with another code, counts
  // as a failure of the expectation.
  auto refused = [&](const PropVal& e) {
    try {
      ReadAnnotation(e, AnnotationForm::kReply, out);
    } catch (HRESULT hr) {
      return hr == kHrBadResponse;
    }
    return false;
  };
  EXPECT_TRUE(refused(PropVal(kAnn, kKindElement))) << "no values";
  PropVal other = AnnotationReplyElement(Common(ann::kHighlight, 1));
  other.id = kRect;
  EXPECT_TRUE(refused(other)) << "not HV:ann";

  // Rectangle and point entries: another id, or another number of values.
  auto linked = [](PropVal entry) {
    // Puts a single entry into the rectangle list of an otherwise valid highlight, so the entry
    // alone decides whether the body is refused.
    PropVal e = Without(AnnotationReplyElement(Common(ann::kHighlight, 1)), kRects);
    PropVal rects(kRects, kKindElement);
    rects.AddChild(std::move(entry));
    e.AddChild(std::move(rects));
    return e;
  };
  PropVal three(kRect, kKindElement);
  for (ULONG id : {kX1, kY1, kX2}) three.AddProperty(IntValue(id, 1));
  EXPECT_TRUE(refused(linked(three)));
  // The four right edges plus one extra value: a complete rectangle is still refused if it holds
  // more than it should.
  PropVal five(kRect, kKindElement);
  for (ULONG id : {kX1, kY1, kX2, kY2, kX}) five.AddProperty(IntValue(id, 1));
  EXPECT_TRUE(refused(linked(five)));
  // The values are those of a proper rectangle; only the id of the entry is wrong.
  PropVal wrongId(kPoint, kKindElement);
  for (ULONG id : {kX1, kY1, kX2, kY2}) wrongId.AddProperty(IntValue(id, 1));
  EXPECT_TRUE(refused(linked(wrongId)));
  // The number of values is right, but kX stands where kY2 belongs, so counting them is not
  // enough.
  PropVal fourOthers(kRect, kKindElement);
  for (ULONG id : {kX1, kY1, kX2, kX}) fourOthers.AddProperty(IntValue(id, 1));
  EXPECT_TRUE(refused(linked(fourOthers)));

  AnnotationRecord polygon = Common(ann::kPolygon, 2);
  PropVal points = Without(AnnotationReplyElement(polygon), kPoints);
  PropVal list(kPoints, kKindElement);
  PropVal lone(kPoint, kKindElement);
  lone.AddProperty(IntValue(kX, 1));
  list.AddChild(lone);
  points.AddChild(list);
  EXPECT_TRUE(refused(points)) << "a point of one value";

  // A stamp's bitmap that is no byte array; a bitmap's array of words.
  AnnotationRecord stamp = Common(ann::kStamp, 3);
  PropVal textBitmap = Without(AnnotationReplyElement(stamp), kBitmap);
  textBitmap.AddProperty(TextValue(kBitmap, L"AAAA"));
  EXPECT_TRUE(refused(textBitmap));
  AnnotationRecord bitmap = Common(ann::kBitmap, 4);
  PropVal words = Without(AnnotationReplyElement(bitmap), kBitmap);
  PropVal array(kBitmap);
  // Four-byte integers where bytes are expected. Being an array is not enough; the element type
  // counts as well.
  array.value.vt = VT_ARRAY | VT_I4;
  array.value.parray = SafeArrayCreateVector(VT_I4, 0, 4);
  words.AddProperty(array);
  EXPECT_TRUE(refused(words));

  // A value the XML reader could not parse counts as missing.
  PropVal unparsed = Without(AnnotationReplyElement(Common(ann::kHighlight, 1)), kId);
  // Holds the id with an error in place of a number. The id is present, yet a required value must
  // not be taken from it.
  PropVal error(kId);
  error.value.vt = VT_ERROR;
  error.value.scode = kHrBadResponse;
  unparsed.AddProperty(error);
  EXPECT_TRUE(refused(unparsed));
}

TEST_F(AnnotationWire, CutAndLengthenedXmlNeverReadsPastTheBody) {
  // Every cut of a reply of every kind either fails to parse, is refused,
  // or reads; none may read what is not there.
  PropVal root(kAnnotations, kKindElement);
  for (const AnnotationRecord& r : EveryKind()) root.AddChild(AnnotationReplyElement(r));
  const std::string xml = BuildXmlReply(root);
  // Starts with an empty body and grows it by seven bytes at a time, so the cuts fall inside tags,
  // names and values alike.
  for (size_t cut = 0; cut < xml.size(); cut += 7) {
    PropValReader reader;
    try {
      reader.Parse(xml.data(), cut);
      reader.Finish();
      std::shared_ptr<PropVal> tree = reader.GetResult();
      if (tree && tree->children)
        for (const PropVal& e : *tree->children) {
          AnnotationRecord out;
          ReadAnnotation(e, AnnotationForm::kReply, out);
        }
    } catch (HRESULT) {
    }
  }
}

TEST_F(AnnotationWire, KindsLimitTheirValuesBeforeWriting) {
  // Lines, polygons and freehand strokes are raised to a thickness of at least 1, while a
  // rectangle may have 0. A bitmap's thickness is left at 300 although its opacity is limited.
  // Text sizes are held to 1 through 1638. As a signed 16-bit number 0xFFFC is -4, so it ends at
  // the lower limit and not at 255.
  const struct {
    int32_t type;
    uint16_t thickness, opacity;
    int32_t textSize;
    uint16_t thicknessAfter, opacityAfter;
    int32_t textSizeAfter;
  } cases[] = {
      {ann::kLine, 0, 500, 12, 1, 100, 12},        {ann::kLine, 300, 50, 12, 255, 50, 12},
      {ann::kTextbox, 300, 101, 0, 255, 100, 1},   {ann::kCallout, 7, 7, 5000, 7, 7, 1638},
      {ann::kRectangle, 0, 0, 12, 0, 0, 12},       {ann::kPolygon, 256, 100, 12, 255, 100, 12},
      {ann::kBitmap, 300, 101, 12, 300, 100, 12},
      // 16-bit values are the members' signed shorts: 65535 is -1.
      {ann::kStamp, 0, 65535, 12, 0, 0, 12},       {ann::kRectangle, 0xFFFC, 0xFFFF, 12, 0, 0, 12},
      {ann::kFreehand, 0, 100, 12, 1, 100, 12},    {ann::kPolygon, 0xFFFF, 150, 12, 1, 100, 12},
  };
  for (const auto& c : cases) {
    AnnotationRecord r = DefaultAnnotation(c.type);
    r.thickness = c.thickness;
    r.opacity = c.opacity;
    r.textSize = c.textSize;
    LimitAnnotationValues(r);
    EXPECT_EQ(r.thickness, c.thicknessAfter) << c.type;
    EXPECT_EQ(r.opacity, c.opacityAfter) << c.type;
    EXPECT_EQ(r.textSize, c.textSizeAfter) << c.type;
  }
  // A blackout knows two colours: 0 stays 0 and each other value becomes 0xFFFFFF, so even 1 turns
  // white. A highlight given the same values keeps them.
  for (uint32_t colour : {0u, 1u, 0xFFFFFFu, 0x123u}) {
    AnnotationRecord blackout = DefaultAnnotation(ann::kBlackout);
    blackout.color = colour;
    LimitAnnotationValues(blackout);
    EXPECT_EQ(blackout.color, colour == 0 ? 0u : 0xFFFFFFu);
    AnnotationRecord highlight = DefaultAnnotation(ann::kHighlight);
    highlight.color = colour;
    LimitAnnotationValues(highlight);
    EXPECT_EQ(highlight.color, colour);
  }
}

TEST_F(AnnotationWire, RequestElementsCarryTheirValuesInAscendingOrder) {
  AnnotationRecord r = DefaultAnnotation(ann::kStickyNote);
  r.tempId = 4;
  r.comment = L"c";
  PropVal e = AnnotationRequestElement(r);
  std::vector<ULONG> properties, children;
  for (const PropVal& p : *e.properties) properties.push_back(p.id);
  for (const PropVal& c : *e.children) children.push_back(c.id);
  // Equal neighbours also count as sorted, so the order alone would not show a value written
  // twice; the count of the temporary id below does that for one of them.
  EXPECT_TRUE(std::is_sorted(properties.begin(), properties.end()));
  EXPECT_EQ(children, (std::vector<ULONG>{kText, kComment}));
  EXPECT_EQ(std::count(properties.begin(), properties.end(), kTempId), 1);
  EXPECT_EQ(std::count(properties.begin(), properties.end(), kId), 0);
  EXPECT_EQ(std::count(properties.begin(), properties.end(), kRevisions), 0) << "a server value";
}

}  // namespace
}  // namespace repoclient::wireformat
