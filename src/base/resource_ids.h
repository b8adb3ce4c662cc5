/* Numbers of the stub's resources: read by the resource scripts
   (src/resources) and by the code. Plain defines, which the resource
   compiler understands too. */
#ifndef KARVELLO_RESOURCE_IDS_H
#define KARVELLO_RESOURCE_IDS_H

/* The icon (ProgramIcon), which the tool rewrites: a portable fact. The
   path is relative so that the resource compiler finds it too. */
#include "../package/stub_resource_ids.h"

/* Pictures. */
#define SidePicture 118         /* exterior pages, 164 x 314 */
#define HeaderPicture 132       /* header band of interior pages, 53 x 53 */

/* Dialog templates: the wizard's pages, the overwrite question and the
   hidden session watcher. */
#define WelcomePageTemplate 1000
#define LicensePageTemplate 1001
#define FolderPageTemplate 1002
#define PasswordPageTemplate 1003
#define OverwriteDialogTemplate 1004
#define ProgressPageTemplate 1005
#define FinishPageTemplate 1006
#define FolderChoicePageTemplate 1007
#define SessionWatcherTemplate 1009

/* Controls the code addresses. */
#define SidePictureControl 133  /* exterior pages */
#define FolderEditControl 1000  /* pages 1002 and 1007 */
#define LicenseTextControl 1002 /* page 1001 */
#define ProgressBarControl 1008 /* page 1005 */

#endif
