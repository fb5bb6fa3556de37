/* The private DLL of a third-party extension module. */
__declspec(dllexport) int third_party_count(void)
{
    return 7;
}
