// The chat room's two packet types, shared by its server and client.
#pragma once

constexpr int CHAT_SAY = 10;   // client -> server: one counted string, the line said
constexpr int CHAT_LINE = 11;  // server -> every client: one counted string, the line to show
