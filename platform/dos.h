// What the services of both wings have in common.
#pragma once

// What the calls that read a character give at the end of the text or of
// the input.
enum { DOS_EOF = -1 };
