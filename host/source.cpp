#include "host/source.h"

std::string truncationText(const std::string& name, const char* what, uint64_t whole, uint64_t partBytes) {
    return name + " ends " + std::to_string(partBytes) + " bytes into " + what + " " + std::to_string(whole) +
           " (counting from 0), which is left out";
}
