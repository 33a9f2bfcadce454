/*
 * Pins shared constant texts byte for byte: the e-mail pattern's length and opening, and three
 * refusal reasons, with accents as single Windows-1252 bytes.
 */
#include "core/QV_Consts.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(QV_Consts, TextsAsTheyAreShared) {
    EXPECT_EQ(std::strlen(EmailPattern), 100u);
    EXPECT_EQ(std::string(EmailPattern).substr(0, 12), "^([\\w-\\.]+)@");
    EXPECT_STREQ(QuoteRefusalReasons[0], "Falta de estoque");
    EXPECT_STREQ(QuoteRefusalReasons[5], "N\xe3o atende na condi\xe7\xe3o de pagamento especificada");
    EXPECT_STREQ(QuoteRefusalReasons[7], "Outro: ");
}
