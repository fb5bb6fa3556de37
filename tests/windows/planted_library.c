/* Planted as python27.dll where the program must never look for its interpreter: loading it ends
   the process with a status of its own at once. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) ExitProcess(93);
    return TRUE;
}
