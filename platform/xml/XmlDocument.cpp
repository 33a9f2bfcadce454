/*
 * Wraps libxml2 behind untyped pointers: TXmlDocument owns the xmlDoc and frees it with all its
 * nodes, while TXmlElement only borrows an xmlNode inside it. Every name and text is converted
 * from Windows-1252 to UTF-8, the encoding libxml2 holds internally, and Save lets libxml2
 * transcode to the requested output encoding.
 */
#include "platform/xml/XmlDocument.h"

#include <libxml/tree.h>
#include <libxml/xmlsave.h>

#include "platform/ansi/Ansi.h"
#include "platform/sysutils/SysUtils.h"

namespace {

// Valid only while utf8 lives: callers pass the temporary from AnsiToUtf8, which lasts to the end
// of the full expression holding the libxml2 call.
const xmlChar* X(const std::string& utf8) {
    return reinterpret_cast<const xmlChar*>(utf8.c_str());
}

xmlNodePtr Node(void* p) {
    return static_cast<xmlNodePtr>(p);
}

}  // namespace

TXmlElement TXmlElement::AppendElement(const std::string& name) {
    // A null content argument gives an element with no children.
    xmlNodePtr child = xmlNewChild(Node(node_), nullptr, X(AnsiToUtf8(name)), nullptr);
    if (!child) throw Exception("Erro ao criar o elemento XML " + name);
    return TXmlElement(child);
}

void TXmlElement::SetAttribute(const std::string& name, const std::string& value) {
    if (!xmlSetProp(Node(node_), X(AnsiToUtf8(name)), X(AnsiToUtf8(value))))
        throw Exception("Erro ao criar o atributo XML " + name);
}

void TXmlElement::SetText(const std::string& text) {
    // Text content, never markup: the serializer escapes it.
    xmlNodePtr node = Node(node_);
    // Every existing child, text or element, is removed first, so the new text replaces the
    // content instead of adding to it.
    xmlNodePtr old = node->children;
    while (old) {
        xmlNodePtr next = old->next;
        xmlUnlinkNode(old);
        xmlFreeNode(old);
        old = next;
    }
    std::string utf8 = AnsiToUtf8(text);
    // Empty text leaves the element with no children at all.
    if (!utf8.empty()) {
        xmlNodePtr t = xmlNewTextLen(X(utf8), static_cast<int>(utf8.size()));
        if (!t || !xmlAddChild(node, t)) throw Exception("Erro ao definir o texto XML");
    }
}

TXmlDocument::TXmlDocument() : doc_(xmlNewDoc(X("1.0"))) {
    if (!doc_) throw Exception("Erro ao criar o documento XML");
}

TXmlDocument::~TXmlDocument() {
    xmlFreeDoc(static_cast<xmlDocPtr>(doc_));
}

TXmlElement TXmlDocument::SetDocumentElement(const std::string& name) {
    xmlDocPtr doc = static_cast<xmlDocPtr>(doc_);
    if (xmlDocGetRootElement(doc)) throw Exception("O documento XML j\xe1 tem elemento raiz");
    xmlNodePtr root = xmlNewDocNode(doc, nullptr, X(AnsiToUtf8(name)), nullptr);
    if (!root) throw Exception("Erro ao criar o elemento XML " + name);
    xmlDocSetRootElement(doc, root);
    return TXmlElement(root);
}

std::string TXmlDocument::Save(const std::string& encoding) const {
    xmlChar* mem = nullptr;
    int size = 0;
    // Format 0 adds no indentation; when libxml2 does not know the encoding, mem stays null and
    // that becomes the Exception below.
    xmlDocDumpFormatMemoryEnc(static_cast<xmlDocPtr>(doc_), &mem, &size, encoding.c_str(), 0);
    if (!mem) throw Exception("Erro ao gravar o documento XML em " + encoding);
    std::string out(reinterpret_cast<const char*>(mem), static_cast<size_t>(size));
    xmlFree(mem);
    return out;
}
