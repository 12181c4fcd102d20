// A DLL that the DLL-loading test plants beside itself under system names.
// Its one export tells it apart from the real library.
extern "C" __declspec(dllexport) int ToviPlantedMarker() { return 1; }
