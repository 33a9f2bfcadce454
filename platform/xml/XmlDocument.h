// A small XML DOM: elements with attributes and text, saved with an XML declaration in a
// single-byte encoding. Names and texts are Windows-1252; texts are escaped on output, and a
// character the output encoding lacks is written as a numeric character reference.
#pragma once

#include <string>

class TXmlDocument;

// A handle to an element of its document; valid while the document lives.
class TXmlElement {
public:
    TXmlElement AppendElement(const std::string& name);
    void SetAttribute(const std::string& name, const std::string& value);
    void SetText(const std::string& text);

private:
    friend class TXmlDocument;
    explicit TXmlElement(void* node) : node_(node) {}
    void* node_;
};

class TXmlDocument {
public:
    TXmlDocument();
    ~TXmlDocument();
    TXmlDocument(const TXmlDocument&) = delete;
    TXmlDocument& operator=(const TXmlDocument&) = delete;

    // Creates the document element; raises Exception when one exists already.
    TXmlElement SetDocumentElement(const std::string& name);
    // The whole document: declaration (version "1.0" and the encoding), then the elements
    // without added whitespace. Raises Exception when the encoding is unknown.
    std::string Save(const std::string& encoding = "ISO-8859-1") const;

private:
    void* doc_;
};
