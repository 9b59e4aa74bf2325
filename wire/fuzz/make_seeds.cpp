// Writes seed inputs for the reply reader fuzz targets: replies built with
// the reply builders in every version, so the fuzzers start from inputs
// that reach deep into each format.  Usage: make_seeds <target> <dir>.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "hvtesting/replies/lst_writer.h"
#include "hvtesting/replies/report_writer.h"
#include "hvtesting/replies/xml_reply_writer.h"
#include "oleauto.h"
#include "wire/prop_kinds.h"
#include "wire/property_dictionary.h"

using namespace repoclient;
using namespace hv::test::replies;

namespace {

// Three rows that differ only in their id, 0 to 2. The values cover 32-bit and 64-bit integers,
// texts, a date with a time part (.5 is noon) and a field that carries its own name. Here the
// values are children of the row, whereas Tree() holds them as properties.
PropVal Listing() {
  PropVal result(100608, kKindElement);
  for (int i = 0; i < 3; ++i) {
    PropVal row(100507, kKindNone);
    PropVal& id = row.AddChild(PropVal(100365, kKindI4));
    id.value.vt = VT_I4;
    id.value.lVal = i;
    row.AddChild(PropVal(100366, kKindName)).SetString(L"name/x");
    PropVal& created = row.AddChild(PropVal(100373, kKindUtcDate));
    created.value.vt = VT_DATE;
    created.value.date = 39877.5;
    PropVal& field = row.AddChild(PropVal(100407, kKindText));
    field.name = SysAllocString(L"Field");
    field.SetString(L"value");
    PropVal& size = row.AddChild(PropVal(100379, kKindI8));
    size.value.vt = VT_I8;
    size.value.llVal = 1 << 20;
    result.AddChild(row);
  }
  return result;
}

// One entry with its values as properties and an empty element as its child, so that a seed has
// nesting too. Both the report and the XML seeds are built from it.
PropVal Tree() {
  PropVal entry(100505, kKindElement);
  PropVal& id = entry.AddProperty(PropVal(10009, kKindI4));
  id.value.vt = VT_I4;
  id.value.lVal = 7;
  entry.AddProperty(PropVal(10001, kKindText)).SetString(L"name");
  PropVal& created = entry.AddProperty(PropVal(100700, kKindDate));
  created.value.vt = VT_DATE;
  created.value.date = 39877.5;
  PropVal& field = entry.AddProperty(PropVal(100407, kKindText));
  field.name = SysAllocString(L"A field");
  field.SetString(L"v");
  entry.AddChild(PropVal(100500, kKindElement));
  return entry;
}

// The lead byte goes before the reply because the fuzz inputs take their first byte as options and
// parse only what follows it. Without it the reply's own first byte would be lost.
void Save(const std::string& dir, const std::string& name, const std::string& bytes, char lead) {
  std::ofstream(dir + "/" + name, std::ios::binary) << lead << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_seeds [fuzz_]xml_reply|entry_list|report <dir>\n");
    return 2;
  }
  InitializePropertyMap();
  std::string target = argv[1], dir = argv[2];
  // Accepts the fuzz target's full name as well: "fuzz_report" becomes "report".
  if (target.rfind("fuzz_", 0) == 0) target.erase(0, 5);
  if (target == "entry_list") {
    // Four versions, two cp values and two leads make 16 files, such as lst-v1-65001-0. Lead 0 is
    // read from memory and lead 1, being odd, through the spool file.
    for (uint16_t v : {1, 2, 3, 4})
      for (uint16_t cp : {65001, 1200})
        for (char lead : {'\0', '\1'})
          Save(dir, "lst-v" + std::to_string(v) + "-" + std::to_string(cp) + "-" + std::to_string(lead),
               BuildEntryListing(Listing(), LstOptions{v, cp, true}), lead);
  } else if (target == "report") {
    for (uint16_t v : {1, 2, 3})
      for (uint16_t cp : {65001, 1200})
        for (char lead : {'\0', '\1'})
          Save(dir, "report-v" + std::to_string(v) + "-" + std::to_string(cp) + "-" + std::to_string(lead),
               BuildReport(Tree(), ReportOptions{v, cp, true}), lead);
  } else if (target == "xml_reply") {
    // Lead 0x03 feeds the reader pieces of 1 + 3 = 4 bytes and 0x3f pieces of 1 + 63 = 64. Both
    // leave bits 6 and 7 clear, so neither seed starts with row conversion or ParseLast.
    PropVal multistatus = MultistatusTree({MultistatusResponse{L"http://srv/hv/a", {Tree()}}});
    for (char lead : {'\x03', '\x3f'}) Save(dir, "xml-" + std::to_string(int(lead)), BuildXmlReply(multistatus), lead);
  } else {
    return 2;
  }
  return 0;
}
