// Every RIFF chunk begins with its four-character id and its 32-bit size.
#pragma once

constexpr int kChunkHeaderBytes = 8;
