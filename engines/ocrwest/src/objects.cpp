// The handle classes: documents, pages, images, zones, languages and the
// converter over DocumentState.
#include <leptonica/allheaders.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "oleauto.h"
#include "state.h"
#include "winbase.h"

namespace recipro {

std::string NativePathOrThrow(const std::wstring& path) {
  std::string out;
  DWORD error = 0;
  if (path.empty() || !hv::NativePath(path.c_str(), &out, &error))
    throw CRecException(kRecErrorBadArgument, "invalid path");
  return out;
}

std::u16string Utf8ToUtf16(const char* s) {
  std::u16string out;
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p) {
    uint32_t c = *p;
    int extra = 0;
    if (c >= 0xF0) { c &= 0x07; extra = 3; }
    else if (c >= 0xE0) { c &= 0x0F; extra = 2; }
    else if (c >= 0xC0) { c &= 0x1F; extra = 1; }
    else if (c >= 0x80) { c = 0xFFFD; }
    ++p;
    for (int i = 0; i < extra; ++i) {
      if ((*p & 0xC0) != 0x80) { c = 0xFFFD; break; }
      c = (c << 6) | (*p++ & 0x3F);
    }
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

}  // namespace recipro

using recipro::DocumentState;

DocumentState& CRecObject::Doc() const {
  if (!doc_ || doc_->closed) throw CRecException(kRecErrorClosed, "the document is closed");
  return *doc_;
}

// ---- zones ----
recipro::ZoneState& CRecZone::Z() const {
  Doc();
  if (!zone_) throw CRecException(kRecErrorBadArgument, "no zone");
  return *zone_;
}
void CRecZone::SetLeft(int v) { Z().left = v; }
void CRecZone::SetTop(int v) { Z().top = v; }
void CRecZone::SetWidth(int v) { Z().width = v; }
void CRecZone::SetHeight(int v) { Z().height = v; }
void CRecZone::SetType(int v) { Z().type = v; }
void CRecZone::SetFillingMethod(int v) { Z().filling = v; }
void CRecZone::SetModule(int v) { Z().module = v; }
int CRecZone::GetLeft() const { return Z().left; }
int CRecZone::GetTop() const { return Z().top; }
int CRecZone::GetWidth() const { return Z().width; }
int CRecZone::GetHeight() const { return Z().height; }
int CRecZone::GetType() const { return Z().type; }
int CRecZone::GetFillingMethod() const { return Z().filling; }
int CRecZone::GetModule() const { return Z().module; }
void CRecZone::Refresh() {
  recipro::ZoneState& z = Z();
  DocumentState& d = Doc();
  if (!d.image.pix) throw CRecException(kRecErrorNoImage, "no image is loaded");
  int w = static_cast<int>(pixGetWidth(d.image.pix)), h = static_cast<int>(pixGetHeight(d.image.pix));
  if (z.left < 0 || z.top < 0 || z.width <= 0 || z.height <= 0 || z.left >= w || z.top >= h ||
      z.width > w - z.left || z.height > h - z.top)
    throw CRecException(kRecErrorBadArgument, "the zone lies outside the image");
}

int CRecDynamicCollection2::GetCount() const {
  // Zones are the only dynamic collection with more than one member.
  return static_cast<int>(Doc().zones.size());
}

CRecZone CRecZones::Add(int position) {
  DocumentState& d = Doc();
  auto z = std::make_shared<recipro::ZoneState>();
  if (position < 0 || position >= static_cast<int>(d.zones.size()))
    d.zones.push_back(z);
  else
    d.zones.insert(d.zones.begin() + position, z);
  return CRecZone(doc_, z);
}

CRecZone CRecZones::operator[](int index) const {
  DocumentState& d = Doc();
  if (index < 0 || index >= static_cast<int>(d.zones.size()))
    throw CRecException(kRecErrorBadArgument, "zone index out of range");
  return CRecZone(doc_, d.zones[index]);
}

void CRecZones::Locate(int left, int top, int width, int height) {
  DocumentState& d = Doc();
  if (!d.image.pix) throw CRecException(kRecErrorNoImage, "no image is loaded");
  int w = static_cast<int>(pixGetWidth(d.image.pix)), h = static_cast<int>(pixGetHeight(d.image.pix));
  if (left == -1 && top == -1 && width == -1 && height == -1) {
    left = 0;
    top = 0;
    width = w;
    height = h;
  }
  if (left < 0 || top < 0 || width <= 0 || height <= 0 || width > w - left || height > h - top)
    throw CRecException(kRecErrorBadArgument, "the rectangle lies outside the image");
  // Tesseract finds the columns and blocks inside the zone itself while it
  // recognises (automatic layout), so the located area is one text zone.
  auto z = std::make_shared<recipro::ZoneState>();
  z->left = left;
  z->top = top;
  z->width = width;
  z->height = height;
  d.zones.push_back(z);
}

void CRecZones::RemoveAll() { Doc().zones.clear(); }

// ---- images ----
void CRecImage::Load(int page) {
  DocumentState& d = Doc();
  if (page < 1) throw CRecException(kRecErrorBadArgument, "page numbers start at 1");
  std::string path = recipro::NativePathOrThrow(d.source);
  int format = IFF_UNKNOWN;
  PIX* pix = nullptr;
  if (findFileFormat(path.c_str(), &format) == 0) {
    if (L_FORMAT_IS_TIFF(format))
      pix = pixReadTiff(path.c_str(), page - 1);
    else if (page == 1)
      pix = pixRead(path.c_str());
  }
  if (!pix) throw CRecException(kRecErrorNoImage, "the image file cannot be read");
  if (pixGetColormap(pix)) {
    PIX* plain = pixRemoveColormap(pix, REMOVE_CMAP_BASED_ON_SRC);
    pixDestroy(&pix);
    pix = plain;
    if (!pix) throw CRecException(kRecErrorNoImage, "the image cannot be decoded");
  }
  d.image.Reset(pix);
  // A file without a resolution is taken as 300 dpi, the usual scan.
  d.dpix = pixGetXRes(pix) > 0 ? pixGetXRes(pix) : 300;
  d.dpiy = pixGetYRes(pix) > 0 ? pixGetYRes(pix) : d.dpix;
  d.recognised = false;
  d.lines.clear();
}

CRecInfo CRecImage::GetInfo() const {
  DocumentState& d = Doc();
  if (!d.image.pix) throw CRecException(kRecErrorNoImage, "no image is loaded");
  return CRecInfo(d.dpix, d.dpiy, static_cast<int>(pixGetWidth(d.image.pix)),
                  static_cast<int>(pixGetHeight(d.image.pix)));
}

void CRecImage::Clear(int left, int top, int width, int height) {
  DocumentState& d = Doc();
  if (left == -1 && top == -1 && width == -1 && height == -1) {
    d.image.Reset(nullptr);
    d.zones.clear();
    d.recognised = false;
    d.lines.clear();
    return;
  }
  if (!d.image.pix) throw CRecException(kRecErrorNoImage, "no image is loaded");
  BOX* box = boxCreate(left, top, width, height);
  if (!box) throw CRecException(kRecErrorBadArgument, "bad rectangle");
  pixClearInRect(d.image.pix, box);
  boxDestroy(&box);
}

void CRecImage::Unlock() { Doc(); }

void CRecImage::DetectSkew(int& slope, int& orientation) {
  DocumentState& d = Doc();
  if (!d.image.pix) throw CRecException(kRecErrorNoImage, "no image is loaded");
  slope = 0;  // Tesseract deskews the lines it reads itself
  orientation = recipro::DetectOrientation(d);
}

void CRecImage::Rotate(int orientation) {
  DocumentState& d = Doc();
  if (!d.image.pix) throw CRecException(kRecErrorNoImage, "no image is loaded");
  if (orientation < 1 || orientation > 4) throw CRecException(kRecErrorBadArgument, "bad orientation code");
  if (orientation == 1) return;
  PIX* turned = pixRotateOrth(d.image.pix, orientation - 1);
  if (!turned) throw CRecException(kRecErrorNoImage, "the image cannot be turned");
  if (orientation != 3) std::swap(d.dpix, d.dpiy);
  pixSetResolution(turned, d.dpix, d.dpiy);
  d.image.Reset(turned);
  d.recognised = false;
  d.lines.clear();
}

void CRecImage::Save(const std::wstring& path, int format, int page, int left, int top, int width, int height) {
  DocumentState& d = Doc();
  if (!d.image.pix) throw CRecException(kRecErrorNoImage, "no image is loaded");
  if (page != 0 || left != -1 || top != -1 || width != -1 || height != -1)
    throw CRecException(kRecErrorBadArgument, "only the whole image is saved");
  std::string native = recipro::NativePathOrThrow(path);
  int depth = pixGetDepth(d.image.pix);
  if ((format == IFF_TIFF_G3 || format == IFF_TIFF_G4) && depth != 1) format = IFF_TIFF_LZW;
  if (format == IFF_JFIF_JPEG && depth == 1) format = IFF_PNG;
  if (format <= IFF_UNKNOWN || format >= IFF_DEFAULT) format = IFF_DEFAULT;
  pixSetResolution(d.image.pix, d.dpix, d.dpiy);
  if (pixWrite(native.c_str(), d.image.pix, format) != 0)
    throw CRecException(kRecErrorCannotWrite, "the image cannot be written");
}

void CRecImage::Preprocess() {
  // Binarisation, deskewing and noise removal are Tesseract's own steps
  // during recognition; nothing is done ahead of it.
  Doc();
}

CRecZones CRecImage::GetZones() const {
  Doc();
  return CRecZones(doc_);
}

int CRecImageFile::GetFormat(int page) const {
  std::string native = recipro::NativePathOrThrow(path_);
  int format = IFF_UNKNOWN;
  if (findFileFormat(native.c_str(), &format) != 0 || format == IFF_UNKNOWN)
    throw CRecException(kRecErrorNoImage, "the image file cannot be read");
  // Leptonica tells TIFF compressions apart only when reading the header.
  if (format == IFF_TIFF) {
    if (FILE* f = fopenReadStream(native.c_str())) {
      int comp = 0;
      if (findTiffCompression(f, &comp) == 0) format = comp;
      fclose(f);
    }
  }
  return format;
}

// ---- pages ----
CRecImage CRecPage::GetImage() const {
  Doc();
  return CRecImage(doc_);
}

void CRecPage::Recognize() {
  DocumentState& d = Doc();
  if (!d.image.pix) throw CRecException(kRecErrorNoImage, "no image is loaded");
  recipro::RecognizePage(d);
}

void CRecPage::GetCharacterArray(VARIANT* out) const {
  DocumentState& d = Doc();
  if (!out) throw CRecException(kRecErrorBadArgument, "null VARIANT");
  if (!d.recognised) throw CRecException(kRecErrorNotRecognised, "the page is not recognised");
  struct Rec {
    uint8_t b[36];
  };
  std::vector<Rec> recs;
  auto put16 = [](uint8_t* p, int v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
  };
  for (const recipro::LineResult& line : d.lines) {
    for (size_t wi = 0; wi < line.words.size(); ++wi) {
      const recipro::WordResult& w = line.words[wi];
      for (size_t si = 0; si < w.symbols.size(); ++si) {
        const recipro::SymbolResult& s = w.symbols[si];
        for (size_t ci = 0; ci < s.text.size(); ++ci) {
          Rec r{};
          put16(r.b + 0, s.left);
          put16(r.b + 2, s.top);
          put16(r.b + 4, s.right);
          put16(r.b + 6, s.bottom);
          put16(r.b + 8, w.confidence);
          put16(r.b + 12, s.text[ci]);
          if (ci == 0) {
            put16(r.b + 14, s.alt1);
            put16(r.b + 16, s.alt2);
          }
          put16(r.b + 18, line.zone);
          r.b[28] = static_cast<uint8_t>(100 - std::clamp(s.confidence, 0, 100));
          recs.push_back(r);
        }
      }
      if (!recs.empty() && !w.symbols.empty()) recs.back().b[31] |= 0x04;
    }
    if (!recs.empty() && !line.words.empty()) recs.back().b[31] |= 0x01;
  }
  // End of zone: on the last character of each zone's last line.
  size_t index = 0;
  for (size_t li = 0; li < d.lines.size(); ++li) {
    size_t count = 0;
    for (const auto& w : d.lines[li].words)
      for (const auto& s : w.symbols) count += s.text.size();
    index += count;
    bool last_of_zone = li + 1 == d.lines.size() || d.lines[li + 1].zone != d.lines[li].zone;
    if (last_of_zone && count > 0) recs[index - 1].b[31] |= 0x08;
  }
  SAFEARRAY* sa = nullptr;
  if (FAILED(SafeArrayAllocDescriptor(1, &sa)))
    throw CRecException(kRecErrorRecognition, "out of memory");
  sa->cbElements = sizeof(Rec);
  sa->rgsabound[0].cElements = static_cast<ULONG>(recs.size());
  sa->rgsabound[0].lLbound = 0;
  if (FAILED(SafeArrayAllocData(sa))) {
    SafeArrayDestroyDescriptor(sa);
    throw CRecException(kRecErrorRecognition, "out of memory");
  }
  if (!recs.empty()) std::memcpy(sa->pvData, recs.data(), recs.size() * sizeof(Rec));
  VariantInit(out);
  out->vt = VT_ARRAY | VT_UI1;
  out->parray = sa;
}

CRecPage CRecPages::Add() {
  DocumentState& d = Doc();
  if (d.has_page) throw CRecException(kRecErrorBadArgument, "a document holds one page");
  d.has_page = true;
  return CRecPage(doc_);
}

// ---- languages ----
unsigned CRecRecognitionLanguage::GetID() const { return Doc().languages.at(index_).id; }
void CRecRecognitionLanguage::SetEnabled(int on) { Doc().languages.at(index_).enabled = on != 0; }
bool CRecRecognitionLanguage::GetEnabled() const { return Doc().languages.at(index_).enabled; }

int CRecStaticCollection::GetCount() const { return static_cast<int>(Doc().languages.size()); }

CRecRecognitionLanguage CRecRecognitionLanguages::operator[](int index) const {
  DocumentState& d = Doc();
  if (index < 0 || index >= static_cast<int>(d.languages.size()))
    throw CRecException(kRecErrorBadArgument, "language index out of range");
  return CRecRecognitionLanguage(doc_, index);
}

void CRecRecognitionLanguages::DisableAll() {
  for (auto& l : Doc().languages) l.enabled = false;
}

// ---- converter ----
void CRecConverter::SetFileFormat(const std::string& format) {
  DocumentState& d = Doc();
  if (format != "XML" && format != "Text") throw CRecException(kRecErrorBadArgument, "unknown output format");
  d.format = format;
}
void CRecConverter::SetKeepFrames(bool keep) { Doc().keep_frames = keep; }
void CRecConverter::SetTextLevel(int level) {
  Doc();
  if (level < 1 || level > 2) throw CRecException(kRecErrorBadArgument, "bad text level");
}

void CRecConverter::Convert(const std::wstring& path, int page, int firstZone, int lastZone) {
  DocumentState& d = Doc();
  if (!d.recognised) throw CRecException(kRecErrorNotRecognised, "the page is not recognised");
  if (page != -1 && page != 0) throw CRecException(kRecErrorBadArgument, "a document holds one page");
  std::string native = recipro::NativePathOrThrow(path);
  if (d.format == "XML")
    recipro::WriteXml(d, native);
  else
    recipro::WriteText(d, native);
}

// ---- documents ----
CRecConverter CRecDocument::GetConverter() const {
  Doc();
  return CRecConverter(doc_);
}
void CRecDocument::SetImageSource(const CRecImageSource& source) { Doc().source = source.GetFileName(); }
CRecPages CRecDocument::GetPages() const {
  Doc();
  return CRecPages(doc_);
}
CRecPage CRecDocument::GetActivePage() const {
  if (!Doc().has_page) throw CRecException(kRecErrorBadArgument, "the document has no page");
  return CRecPage(doc_);
}
CRecRecognitionLanguages CRecDocument::GetRecognitionLanguages() const {
  Doc();
  return CRecRecognitionLanguages(doc_);
}
void CRecDocument::SetRotation(int v) { Doc().rotation = v; }
void CRecDocument::SetCheck(int v) { Doc().check = v; }
void CRecDocument::SetRMTradeoff(int v) {
  if (v < 0 || v > 2) throw CRecException(kRecErrorBadArgument, "bad trade-off");
  Doc().rm_tradeoff = v;
}
void CRecDocument::SetCorrection(int v) { Doc().correction = v; }
void CRecDocument::SetDeskew(int v) { Doc().deskew = v; }
void CRecDocument::SetDespeckleMode(int v) { Doc().despeckle = v; }
void CRecDocument::SetDecompMethod(int v) {
  if (v < 1 || v > 3) throw CRecException(kRecErrorBadArgument, "bad decomposition method");
  Doc().decomp = v;
}
void CRecDocument::SetNongriddedTableDetect(int v) { Doc().nongridded = v; }
void CRecDocument::SetFilter(int v) { Doc().filter = v; }
void CRecDocument::SetInversion(int v) { Doc().inversion = v; }
void CRecDocument::SetCodePage(const std::string& name) {
  DocumentState& d = Doc();
  if (name == "Unicode")
    d.unicode = true;
  else if (name == "ANSI")
    d.unicode = false;
  else
    throw CRecException(kRecErrorBadArgument, "unknown code page");
}
void CRecDocument::Close() {
  if (!doc_ || doc_->closed) return;
  doc_->closed = true;
  doc_->image.Reset(nullptr);
  doc_->zones.clear();
  doc_->lines.clear();
}

CRecDocument CRecDocuments::Add() {
  if (!recipro::EngineCreated()) throw CRecException(kRecErrorNoEngine, "no engine");
  auto doc = std::make_shared<DocumentState>();
  for (unsigned id : recipro::InstalledLanguageIds()) doc->languages.push_back({id, id == 0});
  return CRecDocument(doc);
}
