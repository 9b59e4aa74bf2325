// The engine over Tesseract: the language data, a pool of initialised
// Tesseract instances, page recognition through the result iterator and
// orientation detection.
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include "state.h"

namespace recipro {
namespace {

// Guards g_pool and the one-time setup in the CRecEngine constructor. g_datapath and g_installed
// are read without it, which works because they are filled before g_created turns true and are not
// written after that.
std::mutex g_mu;
std::atomic<bool> g_created{false};
std::string g_datapath;
std::vector<unsigned> g_installed;

// True for regular files only. stat follows symbolic links, so a linked data file counts while a
// directory of the same name does not.
bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Initialised Tesseract instances by language set and mode; an instance
// is taken out for one recognition and put back after it, so documents on
// several threads each have their own.
struct ApiDeleter {
  void operator()(tesseract::TessBaseAPI* api) const {
    api->End();
    delete api;
  }
};
using ApiPtr = std::unique_ptr<tesseract::TessBaseAPI, ApiDeleter>;
// Kept for the life of the process and never destroyed: Tesseract's own
// dictionary cache is a static that would be torn down before a static
// pool, leaving the instances' dictionaries to a cache that is gone.
std::map<std::string, std::vector<ApiPtr>>& g_pool = *new std::map<std::string, std::vector<ApiPtr>>;

// Hands out a pooled instance for the key, or builds one when none is idle. A pooled instance
// comes back as it was set up, so the key must tell apart everything that setup depends on:
// languages, mode and accuracy. The lock covers only the pool lookup; loading language data is
// slow and runs outside it, so threads that need a new instance at the same time each load their
// own.
ApiPtr TakeApi(const std::string& key, const std::string& languages, tesseract::PageSegMode psm) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_pool.find(key);
    if (it != g_pool.end() && !it->second.empty()) {
      ApiPtr api = std::move(it->second.back());
      it->second.pop_back();
      return api;
    }
  }
  ApiPtr api(new tesseract::TessBaseAPI());
  // Tesseract reports what it estimates or skips on its debug file; the
  // engine prints nothing.
  std::vector<std::string> names{"debug_file"}, values{"/dev/null"};
  // Orientation and script detection needs the legacy engine; the other mode used here runs on
  // LSTM. The last argument must stay false: with true, Tesseract skips parameters with "debug" in
  // their name, and debug_file would have no effect.
  int rc = api->Init(g_datapath.c_str(), languages.c_str(), psm == tesseract::PSM_OSD_ONLY
                                                                 ? tesseract::OEM_TESSERACT_ONLY
                                                                 : tesseract::OEM_LSTM_ONLY,
                     nullptr, 0, &names, &values, false);
  if (rc != 0) throw CRecException(kRecErrorNoEngine, "the language data cannot be loaded: " + languages);
  api->SetPageSegMode(psm);
  return api;
}

// Clear drops the page image and results but keeps the loaded language data, which is what makes
// pooling worthwhile. It runs before the lock is taken, while the instance still belongs to this
// thread alone.
void GiveApi(const std::string& key, ApiPtr api) {
  api->Clear();
  std::lock_guard<std::mutex> lock(g_mu);
  g_pool[key].push_back(std::move(api));
}

// Joins the codes of the enabled languages in document order with '+', so English and German give
// "eng+deu". Ids beyond the table and languages without a code are passed over. Romanian and
// Moldavian share "ron", which is added once. The order matters to the pool too, since the string
// becomes part of the key.
std::string LanguageString(const DocumentState& doc) {
  std::string langs;
  const auto& table = LanguageTable();
  for (const LanguageState& l : doc.languages) {
    if (!l.enabled || l.id >= table.size()) continue;
    std::string code = table[l.id].code;
    if (code.empty() || langs.find(code) != std::string::npos) continue;
    if (!langs.empty()) langs += '+';
    langs += code;
  }
  // English is a fallback that can be loaded, because the engine constructor refuses to start
  // without eng.traineddata.
  return langs.empty() ? "eng" : langs;
}

// Gives the character only when the text is exactly one UTF-16 unit. Null, empty text, surrogate
// pairs and sequences of several characters give 0, since an alternative has to fit one char16_t.
char16_t FirstUnit(const char* utf8) {
  if (!utf8) return 0;
  std::u16string u = Utf8ToUtf16(utf8);
  return u.size() == 1 ? u[0] : 0;
}

// Appends the words of the zone just recognised to lines, opening a new line wherever the iterator
// enters one. Called once per zone with the same vector, so earlier zones' lines are already in
// it.
void ReadResults(tesseract::TessBaseAPI& api, int zone, std::vector<LineResult>& lines) {
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (!it) return;
  LineResult* line = nullptr;
  do {
    if (it->Empty(tesseract::RIL_WORD)) continue;
    // The null test opens a line for the zone's first word even if the iterator does not stand at
    // a line start, so line is set before words are added to it.
    if (!line || it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
      LineResult l{};
      it->BoundingBox(tesseract::RIL_TEXTLINE, &l.left, &l.top, &l.right, &l.bottom);
      int x1, y1, x2, y2;
      // The baseline may slope, so the height midway between its ends is kept: ends at 400 and 404
      // give 402. Without a baseline the bottom of the line's box stands in.
      if (it->Baseline(tesseract::RIL_TEXTLINE, &x1, &y1, &x2, &y2))
        l.baseline = (y1 + y2) / 2;
      else
        l.baseline = l.bottom;
      l.zone = zone;
      lines.push_back(std::move(l));
      // Taken anew after each push_back, which may move the elements and leave an older pointer
      // dangling.
      line = &lines.back();
    }
    WordResult w{};
    it->BoundingBox(tesseract::RIL_WORD, &w.left, &w.top, &w.right, &w.bottom);
    // The iterator returns a new[] array that the caller must free, hence the array form of
    // unique_ptr.
    std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
    w.text = text ? Utf8ToUtf16(text.get()) : std::u16string();
    // Adding 0.5 before the cast rounds to the nearest whole number, so 91.6 becomes 92; the clamp
    // keeps the result within 0-100.
    w.confidence = std::clamp(static_cast<int>(it->Confidence(tesseract::RIL_WORD) + 0.5f), 0, 100);
    // The word's characters: the iterator walks its symbols and then
    // stands on the word's last one, from which Next(RIL_WORD) goes on.
    for (;;) {
      SymbolResult s{};
      it->BoundingBox(tesseract::RIL_SYMBOL, &s.left, &s.top, &s.right, &s.bottom);
      std::unique_ptr<char[]> sym(it->GetUTF8Text(tesseract::RIL_SYMBOL));
      s.text = sym ? Utf8ToUtf16(sym.get()) : std::u16string();
      s.confidence = std::clamp(static_cast<int>(it->Confidence(tesseract::RIL_SYMBOL) + 0.5f), 0, 100);
      tesseract::ChoiceIterator choices(*it);
      int n = 0;
      do {
        // Unlike the result iterator's text, this pointer belongs to the choice iterator and must
        // not be freed.
        const char* c = choices.GetUTF8Text();
        if (!c) continue;
        char16_t u = FirstUnit(c);
        // Passes over the character already chosen and candidates that do not fit one unit. In a
        // do-while loop, continue still evaluates choices.Next(), so the walk moves on.
        if (!u || (!s.text.empty() && u == s.text[0])) continue;
        if (n == 0) s.alt1 = u; else s.alt2 = u;
        if (++n == 2) break;
      } while (choices.Next());
      if (!s.text.empty()) w.symbols.push_back(std::move(s));
      if (it->IsAtFinalElement(tesseract::RIL_WORD, tesseract::RIL_SYMBOL)) break;
      if (!it->Next(tesseract::RIL_SYMBOL)) break;
    }
    if (!w.text.empty()) line->words.push_back(std::move(w));
  } while (it->Next(tesseract::RIL_WORD));
  // A line is opened before its words' text is known, so one whose words all came out empty is
  // removed here.
  lines.erase(std::remove_if(lines.begin(), lines.end(), [](const LineResult& l) { return l.words.empty(); }),
              lines.end());
}

}  // namespace

// A language's id is its position in this table: English is 0, German 1, French 2. Inserting or
// reordering entries would change the meaning of the ids held in LanguageState and g_installed. An
// empty code marks a language that is never listed as installed and is left out of recognition.
const std::vector<LanguageEntry>& LanguageTable() {
  static const std::vector<LanguageEntry> table = {
      {"English", "eng"}, {"German", "deu"}, {"French", "fra"}, {"Dutch", "nld"}, {"Norwegian", "nor"},
      {"Swedish", "swe"}, {"Finnish", "fin"}, {"Danish", "dan"}, {"Icelandic", "isl"},
      {"Portuguese", "por"}, {"Spanish", "spa"}, {"Catalan", "cat"}, {"Galician", "glg"},
      {"Italian", "ita"}, {"Maltese", "mlt"}, {"Greek", "ell"}, {"Polish", "pol"}, {"Czech", "ces"},
      {"Slovak", "slk"}, {"Hungarian", "hun"}, {"Slovenian", "slv"}, {"Croatian", "hrv"},
      {"Romanian", "ron"}, {"Albanian", "sqi"}, {"Turkish", "tur"}, {"Estonian", "est"},
      {"Latvian", "lav"}, {"Lithuanian", "lit"}, {"Esperanto", "epo"}, {"Serbian(Latin)", "srp_latn"},
      {"Serbian(Cyrillic)", "srp"}, {"Macedonian", "mkd"}, {"Moldavian", "ron"}, {"Bulgarian", "bul"},
      {"Byelorussian", "bel"}, {"Ukrainian", "ukr"}, {"Russian", "rus"}, {"Afrikaans", "afr"},
      {"Aymara", ""}, {"Basque", "eus"}, {"Bemba", ""}, {"Blackfoot", ""}, {"Breton", "bre"},
      {"Portuguese(Brazil)", "por"}, {"Bugotu", ""}, {"Chamorro", ""}, {"Chechen", ""}, {"Chuana", ""},
      {"Corsican", "cos"}, {"Crow", ""}, {"Eskimo", ""}, {"Faroese", "fao"}, {"Fijian", ""},
      {"Frisian", "fry"}, {"Friulian", ""}, {"Gaelic(Irish)", "gle"}, {"Gaelic(Scottish)", "gla"},
      {"Ganda", ""}, {"Guarani", ""}, {"Hani", ""}, {"Hawaiian", ""}, {"Ido", ""}, {"Indonesian", "ind"},
      {"Interlingua", ""}, {"Kabardian", ""}, {"Kasub", ""}, {"Kawa", ""}, {"Kikuyu", ""}, {"Kongo", ""},
      {"Kpelle", ""}, {"Kurdish", "kmr"}, {"Latin", "lat"}, {"Luba", ""}, {"Luxembourgian", "ltz"},
      {"Malagasy", ""}, {"Malay", "msa"}, {"Malinke", ""}, {"Maori", "mri"}, {"Mayan", ""}, {"Miao", ""},
      {"Minankabaw", ""}, {"Mohawk", ""}, {"Nahuatl", ""}, {"Nyanja", ""}, {"Occidental", ""},
      {"Ojibway", ""}, {"Papiamento", ""}, {"Pidgin", ""}, {"Provencal", "oci"}, {"Quechua", "que"},
      {"Rhaetic", ""}, {"Romany", ""}, {"Ruanda", ""}, {"Rundi", ""}, {"Samoan", ""}, {"Sardinian", ""},
      {"Shona", ""}, {"Sioux", ""}, {"Sami", ""}, {"Lule", ""}, {"Northern Sami", ""}, {"Southern Sami", ""},
      {"Somali", ""}, {"Sotho", ""}, {"Sundanese", "sun"}, {"Swahili", "swa"}, {"Swazi", ""},
      {"Tagalog", "fil"}, {"Tahitian", ""}, {"Tinpo", ""}, {"Tongan", "ton"}, {"Tun", ""},
      {"Visayan", "ceb"}, {"Welsh", "cym"}, {"Wend", ""}, {"Wolof", ""}, {"Xhosa", ""}, {"Zapotec", ""},
      {"Zulu", ""},
  };
  return table;
}

const std::string& DataPath() { return g_datapath; }
const std::vector<unsigned>& InstalledLanguageIds() { return g_installed; }
bool EngineCreated() { return g_created.load(); }

// Tesseract's OpenMP teams on this thread adapt to the machine's load
// (dynamic adjustment): the engines of several hosts then share the cores
// instead of each starting a thread per core that spins against the
// others.  Looked up at run time: the runtime comes with Tesseract.
void AdaptThreadsToLoad() {
  using SetDynamic = void (*)(int);
  // Looked up once per process; the result is null when no OpenMP runtime is loaded, and the call
  // is then skipped. The setting itself belongs to the calling thread, so it is made again before
  // each recognition or orientation run.
  static const SetDynamic set = reinterpret_cast<SetDynamic>(dlsym(RTLD_DEFAULT, "omp_set_dynamic"));
  if (set) set(1);
}

// Runs each usable zone through one pooled instance and replaces the document's lines only when
// all of them succeeded. An exception leaves doc.lines and doc.recognised as they were.
void RecognizePage(DocumentState& doc) {
  AdaptThreadsToLoad();
  bool accurate = doc.rm_tradeoff == 0;
  std::string langs = LanguageString(doc);
  std::string key = langs + (accurate ? "|a" : "|f");
  ApiPtr api = TakeApi(key, langs, tesseract::PSM_AUTO);
  // Returns the instance to the pool on every way out, including the throw for a failed zone.
  // Declared after key and api, it is destroyed before them, so its references are still valid.
  struct Back {
    const std::string& key;
    ApiPtr& api;
    ~Back() {
      if (api) GiveApi(key, std::move(api));
    }
  } back{key, api};
  // The accurate set also looks for light text on dark ground.
  api->SetVariable("tessedit_do_invert", accurate ? "1" : "0");
  api->SetImage(doc.image.pix);
  // Must follow SetImage, as Tesseract attaches the resolution to the image it currently holds.
  api->SetSourceResolution(doc.dpix);
  std::vector<LineResult> lines;
  std::vector<ZoneState> zones;
  for (const auto& z : doc.zones) zones.push_back(*z);
  // Without zones the whole image is read as a single zone with index 0.
  if (zones.empty()) {
    ZoneState whole;
    whole.width = static_cast<int>(pixGetWidth(doc.image.pix));
    whole.height = static_cast<int>(pixGetHeight(doc.image.pix));
    zones.push_back(whole);
  }
  for (size_t i = 0; i < zones.size(); ++i) {
    const ZoneState& z = zones[i];
    // Skipped zones still use up their index, so LineResult::zone keeps matching the position in
    // doc.zones.
    if (z.filling == 15 || z.width <= 0 || z.height <= 0) continue;
    // Limits recognition to the zone and discards the previous zone's results, which must
    // therefore have been read by now. Boxes still come back in coordinates of the whole image.
    api->SetRectangle(z.left, z.top, z.width, z.height);
    if (api->Recognize(nullptr) != 0) throw CRecException(kRecErrorRecognition, "recognition failed");
    ReadResults(*api, static_cast<int>(i), lines);
  }
  doc.lines = std::move(lines);
  doc.recognised = true;
}

// Falls back to code 1, upright, when the orientation data is absent or detection fails.
int DetectOrientation(DocumentState& doc) {
  if (!FileExists(g_datapath + "/osd.traineddata")) return 1;
  AdaptThreadsToLoad();
  const std::string key = "osd|o";
  ApiPtr api = TakeApi(key, "osd", tesseract::PSM_OSD_ONLY);
  api->SetImage(doc.image.pix);
  api->SetSourceResolution(doc.dpix);
  int degrees = 0;
  float confidence = 0;
  const char* script = nullptr;
  float script_confidence = 0;
  bool ok = api->DetectOrientationScript(&degrees, &confidence, &script, &script_confidence);
  // Given back before the outcome is checked, so the failure path returns it too. Only the plain
  // number in degrees is used from here on.
  GiveApi(key, std::move(api));
  if (!ok) return 1;
  // Tesseract gives the angle by which the text stands turned clockwise;
  // the codes count counter-clockwise turns.
  switch (((degrees % 360) + 360) % 360) {
    // The code is one plus the counter-clockwise quarter turns: 90 degrees clockwise equals three
    // of them, hence 4.
    case 90: return 4;
    case 180: return 3;
    case 270: return 2;
    default: return 1;
  }
}

}  // namespace recipro

// The first construction finds the language data and lists the installed languages; later ones
// return at once. The lock makes simultaneous first constructions wait for one setup. If no data
// is found, g_created stays false and the next construction searches again.
CRecEngine::CRecEngine() {
  std::lock_guard<std::mutex> lock(recipro::g_mu);
  if (recipro::g_created) return;
  setMsgSeverity(L_SEVERITY_NONE);  // Leptonica's messages; failures are thrown
  std::vector<std::string> candidates;
  // The variable may name the data folder itself or its parent, so both are tried, ahead of the
  // system folders. The first folder holding the English data wins.
  if (const char* p = std::getenv("TESSDATA_PREFIX")) {
    candidates.push_back(p);
    candidates.push_back(std::string(p) + "/tessdata");
  }
  candidates.push_back("/usr/share/tesseract-ocr/5/tessdata");
  candidates.push_back("/usr/share/tesseract-ocr/4.00/tessdata");
  for (const std::string& c : candidates) {
    if (recipro::FileExists(c + "/eng.traineddata")) {
      recipro::g_datapath = c;
      break;
    }
  }
  if (recipro::g_datapath.empty()) throw CRecException(kRecErrorNoEngine, "no English language data");
  const auto& table = recipro::LanguageTable();
  for (unsigned id = 0; id < table.size(); ++id) {
    std::string code = table[id].code;
    if (!code.empty() && recipro::FileExists(recipro::g_datapath + "/" + code + ".traineddata"))
      recipro::g_installed.push_back(id);
  }
  // Set last, so whoever sees EngineCreated() return true also finds the data path and language
  // list complete.
  recipro::g_created = true;
}
