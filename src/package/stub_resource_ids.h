/* The stub's resources that the tool also knows by number: `karvello build`
   replaces the icon group in every package, the stub's windows load it.
   Plain defines, which the resource compiler understands too (through
   base/resource_ids.h, which holds the stub's other numbers). */
#ifndef KARVELLO_STUB_RESOURCE_IDS_H
#define KARVELLO_STUB_RESOURCE_IDS_H

#define ProgramIcon 103

#endif
