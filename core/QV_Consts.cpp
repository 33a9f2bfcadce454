/*
 * Defines the shared texts declared in the header: a regular expression matching one e-mail
 * address, and the eight reasons for refusing a quotation, the last being "Outro: ".
 */
#include "core/QV_Consts.h"

const char* const EmailPattern =
    R"(^([\w-\.]+)@((\[[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.)|(([\w-]+\.)+))([a-zA-Z]{2,4}|[0-9]{1,3})(\]?)$)";

const char* const QuoteRefusalReasons[8] = {
    "Falta de estoque",
    "N\xe3o trabalha com o item",
    "Item fora de linha",
    "N\xe3o atende no prazo de entrega especificado",
    "N\xe3o consegue responder no prazo de resposta definido",
    "N\xe3o atende na condi\xe7\xe3o de pagamento especificada",
    "N\xe3o atende no prazo de pagamento especificado",
    "Outro: ",
};
