// Registry-script ids of the classes of the templates subsystem (the
// room's CMakeLists.txt maps each id to its .rgs file).
#pragma once

#define IDR_HVTEMPLATE 401
#define IDR_HVTEMPLATEFIELD 402
#define IDR_HVTEMPLATEDEFINITION 403
#define IDR_HVTEMPLATEFIELDDEFINITION 404
#define IDR_HVMERGEDTEMPLATEFIELD 405
