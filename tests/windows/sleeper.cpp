// A harmless stand-in for Nerio.exe: sleeps for a minute.
#include <windows.h>

int main() {
    Sleep(60000);
    return 0;
}
