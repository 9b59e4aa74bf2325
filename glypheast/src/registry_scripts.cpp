// glypheast's registry scripts (%APPID% is the program's AppID, %MODULE%
// its full path).
#include "atlbase.h"
#include "glypheast_ids.h"

namespace {

// NoRemove keeps the shared AppID key when the program is unregistered, while the two keys under
// it go. The second key leads from the executable's name to the same AppID.
const hv::atl::ScriptRegistration kAppIdScript(glypheast::kScriptAppId, LR"rgs(HKCR
{
	NoRemove AppID
	{
		'%APPID%' = s 'glypheast'
		'glypheast.EXE'
		{
			val AppID = s '%APPID%'
		}
	}
}
)rgs");

// The class id appears three times and must agree in each. CurVer leads from the plain ProgID to
// the numbered one, and LocalServer32 makes COM start the program as a separate process.
const hv::atl::ScriptRegistration kKSProcessScript(glypheast::kScriptKSProcess, LR"rgs(HKCR
{
	glypheast.KSProcess.1 = s 'KSProcess Class'
	{
		CLSID = s '{262dabee-af96-4f9f-87f5-e86e3465df00}'
	}
	glypheast.KSProcess = s 'KSProcess Class'
	{
		CLSID = s '{262dabee-af96-4f9f-87f5-e86e3465df00}'
		CurVer = s 'glypheast.KSProcess.1'
	}
	NoRemove CLSID
	{
		ForceRemove {262dabee-af96-4f9f-87f5-e86e3465df00} = s 'KSProcess Class'
		{
			ProgID = s 'glypheast.KSProcess.1'
			VersionIndependentProgID = s 'glypheast.KSProcess'
			ForceRemove 'Programmable'
			LocalServer32 = s '%MODULE%'
			'TypeLib' = s '{4602b4e6-82f3-4c2f-8f02-da1559b26d3b}'
			val AppID = s '%APPID%'
		}
	}
}
)rgs");

// The same layout as for KSProcess, with its own class id and names but the same type library and
// AppID.
const hv::atl::ScriptRegistration kKSProcessExScript(glypheast::kScriptKSProcessEx, LR"rgs(HKCR
{
	glypheast.KSProcessEx.1 = s 'KSProcessEx Class'
	{
		CLSID = s '{9f0b12ef-6eed-40c1-963d-5dd917f6e563}'
	}
	glypheast.KSProcessEx = s 'KSProcessEx Class'
	{
		CLSID = s '{9f0b12ef-6eed-40c1-963d-5dd917f6e563}'
		CurVer = s 'glypheast.KSProcessEx.1'
	}
	NoRemove CLSID
	{
		ForceRemove {9f0b12ef-6eed-40c1-963d-5dd917f6e563} = s 'KSProcessEx Class'
		{
			ProgID = s 'glypheast.KSProcessEx.1'
			VersionIndependentProgID = s 'glypheast.KSProcessEx'
			ForceRemove 'Programmable'
			LocalServer32 = s '%MODULE%'
			'TypeLib' = s '{4602b4e6-82f3-4c2f-8f02-da1559b26d3b}'
			val AppID = s '%APPID%'
		}
	}
}
)rgs");

}  // namespace
