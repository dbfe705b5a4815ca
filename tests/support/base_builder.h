// Writes message bases byte by byte from given tables, independently of the
// library, so tests can hand it bases of any shape (holes, damage, gaps).
#pragma once
