#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonValue>
#include <QLatin1StringView>
#include <QString>

#include <memory>
#include <vector>

// A JSON text parsed once and read in place: the text is checked and indexed, but
// strings and numbers are only converted when they are read. For large replies
// that are read once (the app summary, the sales series), this costs a fraction of
// building a QJsonDocument and then looking every field up in it.
//
// It accepts what QJsonDocument::fromJson accepts for an object or array at the top
// (nesting up to 1024 levels, a repeated key reads as its last value, numbers that
// do not fit a double refused), with two differences, both on text the services do
// not send: a number must have digits on both sides of its point, and an unknown
// escape is refused rather than read as the character after the backslash.
//
// The reading side mirrors QJsonValue (value(), toArray(), toString(), toDouble(),
// isDouble(), ...), so code written against QJsonValue reads a view unchanged. A
// parsed view is immutable and can be read from any thread.
class KBXJsonView {
public:
    enum class Type : quint8 { Undefined, Null, Bool, Double, String, Array, Object };

    struct Error {
        QString message;
        qsizetype offset = 0;
    };

    class Value;
    class Array;

    // The parsed text, or null with `error` set when it is not one JSON object or
    // array (surrounding white space allowed) in valid UTF-8.
    static std::shared_ptr<const KBXJsonView> parse(const QByteArray &utf8, Error *error = nullptr);

    Value root() const;
    const QByteArray &text() const { return m_text; }

private:
    struct Node {
        quint32 start = 0;  // strings: after the opening quote
        quint32 length = 0; // strings: without the quotes
        quint32 end = 0;    // the index after this node's subtree
        Type type = Type::Undefined;
        bool escaped = false; // a string with at least one backslash escape
    };
    friend struct KBXJsonViewParser;

    QByteArray m_text;
    std::vector<Node> m_nodes;
};

// One value of a view; undefined when it names nothing (a missing member, an
// element past the end). Valid while its view lives.
class KBXJsonView::Value {
public:
    Value() = default;

    Type type() const { return m_view ? node().type : Type::Undefined; }
    bool isUndefined() const { return type() == Type::Undefined; }
    bool isNull() const { return type() == Type::Null; }
    bool isBool() const { return type() == Type::Bool; }
    bool isDouble() const { return type() == Type::Double; }
    bool isString() const { return type() == Type::String; }
    bool isArray() const { return type() == Type::Array; }
    bool isObject() const { return type() == Type::Object; }

    // A member of an object (the last one of that name); undefined for anything else.
    Value value(QLatin1StringView key) const;
    Value operator[](QLatin1StringView key) const { return value(key); }
    // The value itself: an object is read through value() directly.
    const Value &toObject() const { return *this; }
    // The elements of an array; none for anything else.
    Array toArray() const;

    QString toString() const;                  // the text of a string, else empty
    double toDouble(double defaultValue = 0) const; // a number, else defaultValue
    bool toBool(bool defaultValue = false) const;
    // The value's own JSON text, as it stands in the parsed text.
    QByteArrayView text() const;
    // The same value as a QJsonValue (undefined stays undefined).
    QJsonValue toJsonValue() const;

private:
    friend class KBXJsonView;
    friend class KBXJsonView::Array;
    Value(const KBXJsonView *view, quint32 index) : m_view(view), m_index(index) {}
    const Node &node() const { return m_view->m_nodes[m_index]; }
    bool keyEquals(QLatin1StringView key) const;

    const KBXJsonView *m_view = nullptr;
    quint32 m_index = 0;
};

// The elements of an array value, in order.
class KBXJsonView::Array {
public:
    class const_iterator {
    public:
        using value_type = Value;
        using difference_type = std::ptrdiff_t;
        const_iterator() = default;
        Value operator*() const { return Value(m_view, m_index); }
        const_iterator &operator++()
        {
            m_index = m_view->m_nodes[m_index].end;
            return *this;
        }
        bool operator==(const const_iterator &other) const { return m_index == other.m_index; }
        bool operator!=(const const_iterator &other) const { return m_index != other.m_index; }

    private:
        friend class KBXJsonView::Array;
        const_iterator(const KBXJsonView *view, quint32 index) : m_view(view), m_index(index) {}
        const KBXJsonView *m_view = nullptr;
        quint32 m_index = 0;
    };

    Array() = default;
    const_iterator begin() const { return const_iterator(m_view, m_first); }
    const_iterator end() const { return const_iterator(m_view, m_end); }
    bool isEmpty() const { return m_first == m_end; }
    Value first() const { return isEmpty() ? Value() : Value(m_view, m_first); }

private:
    friend class KBXJsonView::Value;
    Array(const KBXJsonView *view, quint32 first, quint32 end) : m_view(view), m_first(first), m_end(end) {}
    const KBXJsonView *m_view = nullptr;
    quint32 m_first = 0;
    quint32 m_end = 0;
};

inline KBXJsonView::Value KBXJsonView::root() const
{
    return m_nodes.empty() ? Value() : Value(this, 0);
}

// A value that keeps its parsed text alive: what a reply hands on to other code
// and threads. Undefined when it holds no view.
struct KBXJsonViewRef {
    std::shared_ptr<const KBXJsonView> view;
    KBXJsonView::Value value;

    // The view's top-level value.
    static KBXJsonViewRef rootOf(std::shared_ptr<const KBXJsonView> view)
    {
        KBXJsonViewRef ref{std::move(view), KBXJsonView::Value()};
        if (ref.view)
            ref.value = ref.view->root();
        return ref;
    }
    // Another value of the same view.
    KBXJsonViewRef with(const KBXJsonView::Value &other) const { return KBXJsonViewRef{view, other}; }
    // A tree's value, written out and read again (an object or array; anything
    // else gives an undefined value).
    static KBXJsonViewRef of(const QJsonValue &value);
};
