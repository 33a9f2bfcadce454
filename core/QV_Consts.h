// Shared texts of the QV systems that the three programs carry but do not read.
#pragma once

// An e-mail address (100 characters).
extern const char* const EmailPattern;
// Reasons for refusing a quotation, Windows-1252.
extern const char* const QuoteRefusalReasons[8];
