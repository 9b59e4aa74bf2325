// The lists of volumes and templates beside those of fields (rights.h):
//
//   PROPFIND (the routes of volumes.cpp and templates.cpp)   the list, or
//                          the caller's rights
//   ACL /+HV/vol?id=N|default, /+HV/vol/<name>, and the same below
//                          /+HV/pset   replaces the list (field rights'
//                          body form, no scopes; the caller needs the
//                          list's write-acl right)
//   XCALCACCESS on the three kinds' paths   a named trustee's rights
//   GET of a volume or a template          needs the list's read right
//                                          (their listings hold those the
//                                          caller may read)
//
// Thread safety: as rights.cpp (the store's lock).
#include "localengine/rights.h"

namespace localengine {

LOCALENGINE_HANDLERS(definition_acls) {
  for (const char* prefix : {"/+HV/vol", "/+HV/pset"}) {
    router.Add("ACL", prefix, Needs().NoEntryRights(), WriteDefinitionAcl);
    router.Add("ACL", std::string(prefix) + "/*", Needs().NoEntryRights(), WriteDefinitionAcl);
  }
  for (const char* prefix : {"/+HV/prop", "/+HV/vol", "/+HV/pset"}) {
    router.Add("XCALCACCESS", prefix, Needs().NoEntryRights(), DefinitionTrusteePrivileges);
    router.Add("XCALCACCESS", std::string(prefix) + "/*", Needs().NoEntryRights(), DefinitionTrusteePrivileges);
  }
  router.Intercept("GET", "/+HV/vol",
                   [](Call& call) { return DefinitionReadRefusal(call, repoclient::wireformat::kVolumeRights, rights::kVolumeRead); });
  router.Intercept("GET", "/+HV/pset", [](Call& call) {
    return DefinitionReadRefusal(call, repoclient::wireformat::kTemplateRights, rights::kTemplateRead);
  });
}

}  // namespace localengine
