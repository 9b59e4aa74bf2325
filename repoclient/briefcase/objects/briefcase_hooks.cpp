// The members of the folder and the repository object that hand out this
// room's objects reach them here (neither room links this one).
#include "briefcase/briefcase_exporter.h"
#include "briefcase/briefcase_importer.h"
#include "entries/folder.h"
#include "server/word_stream_factory.h"

namespace repoclient {
namespace {

const bool g_hooksSet = [] {
  g_folderBriefcaseImporter = [](CHVFolder& folder, IDispatch* targetVolume) {
    return CHVBriefcaseImporter::CreateForDispatch(folder, static_cast<IHVFolder*>(&folder), targetVolume);
  };
  BriefcaseExporterMaker() = [](IHVObjectImpl& repository) { return CHVBriefcaseExporter::CreateForDispatch(repository); };
  return true;
}();

}  // namespace
}  // namespace repoclient
