// Writes the seeds of the annotation reader's fuzz target: for each kind a
// page reply ("HV:annotations") and a creation request ("HV:col") holding
// an annotation of that kind with values away from their defaults, and one
// reply with all kinds.  Usage: make_seeds <target> <dir>.
#include <cstdio>
#include <fstream>
#include <string>

#include "wire/property_dictionary.h"
#include "wire/annotation_wire.h"
#include "wire/xml_reply_writer.h"

using namespace repoclient;
using namespace repoclient::wireformat;

namespace {

AnnotationRecord Sample(int32_t type) {
  AnnotationRecord r = DefaultAnnotation(type);
  r.id = 10 + type;
  r.tempId = type;
  r.creatorSid = L"S-1-5-21-1-2-3-1001";
  r.created = 46000.25;
  r.lastModified = 46001.5;
  r.isProtected = type % 2 == 0;
  r.comment = L"comment";
  r.color = 0x123456;
  r.fillColor = 0xFF00;
  r.lineColor = 0x80;
  r.endColor = 0x1;
  r.rects = {{1, 2, 30, 40}, {5, 6, 7, 8}};
  r.points = {{1, 1}, {-1, -1}, {4, 5}};
  r.start = 1;
  r.end = 4;
  r.position = {3, 4};
  r.begin = {1, 2};
  r.finish = {30, 40};
  r.focus = {9, 9};
  r.rect = {1, 2, 100, 200};
  r.text = L"text";
  r.filename = L"a.pdf";
  r.mimeType = L"application/pdf";
  r.size = 5000000000ull;
  r.bitmap = {0x42, 0x4D, 0, 1, 2};
  r.stampId = 3;
  r.stampOwnerSid = L"S-1-5-21-1-2-3-500";
  r.thickness = 2;
  r.opacity = 50;
  return r;
}

void Write(const std::string& path, const PropVal& root) {
  std::ofstream(path, std::ios::binary) << BuildXmlReply(root);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_seeds <target> <dir>\n");
    return 2;
  }
  InitializePropertyMap();
  const std::string dir = argv[2];
  PropVal all(annid::kAnnotations);
  for (int32_t type = 0; type < ann::kUnknown; ++type) {
    if (!IsAnnotationKind(type)) continue;
    PropVal reply(annid::kAnnotations), request(annid::kCol);
    reply.AddChild(AnnotationReplyElement(Sample(type)));
    all.AddChild(AnnotationReplyElement(Sample(type), 2));
    AnnotationRecord fresh = Sample(type);
    fresh.id = 0;
    request.AddChild(AnnotationRequestElement(fresh));
    Write(dir + "/reply_" + std::to_string(type), reply);
    Write(dir + "/request_" + std::to_string(type), request);
  }
  Write(dir + "/all_kinds", all);
  return 0;
}
