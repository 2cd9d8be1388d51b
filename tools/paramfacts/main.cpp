// The parameter table's facts for what is not C++:
//   kivo-param-facts OUT.cmake      a CMake script (variables KIVO_PARAM_*) for build steps that
//                                   need them, such as the rewrite of the LV2 description
//   kivo-param-facts --doc FILE.md  rewrites the controls table of the players' manual
//                                   (docs/playing.md) between its two marker lines; the prose
//                                   around it is left as it is

#include "ParameterTable.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

namespace
{
    std::string number (float value)
    {
        char text[32];
        std::snprintf (text, sizeof (text), "%.9g", (double) value);
        return text;
    }

    /** The shortest plain decimal that reads back as the same float: 0.1, not 0.100000001, and
        20000, not 2e+04. */
    std::string shortNumber (float value)
    {
        char text[32];

        for (int digits = 1; digits <= 9; ++digits)
        {
            std::snprintf (text, sizeof (text), "%.*g", digits, (double) value);

            if (std::string (text).find ('e') == std::string::npos && std::strtof (text, nullptr) == value)
                break;
        }

        return text;
    }

    // The lines that enclose the generated table in the manual. The test that holds the manual to
    // the table looks for the same lines.
    const std::string docBegin = "<!-- controls table: written by kivo_param_facts --doc from Source/ParameterTable.h; do not edit by hand -->";
    const std::string docEnd = "<!-- end of the controls table -->";

    /** The manual's table: one row per parameter in table order (the hosts' order), with the
        range, unit and default as a player sets them (choice and switch by their texts). */
    std::string controlsTable()
    {
        std::ostringstream out;
        out << "| Control | ID | Range | Unit | Default |\n"
            << "|---|---|---|---|---|\n";

        for (const auto& p : kivo::params::table)
        {
            std::string range, defaultText;

            switch (p.kind)
            {
                case kivo::params::Kind::choice:
                    for (int c = 0; c < p.numChoices; ++c)
                        range += (c > 0 ? ", " : "") + std::string (p.choices[(size_t) c]);

                    defaultText = std::string (p.choices[(size_t) p.defaultValue]);
                    break;

                case kivo::params::Kind::boolean:
                    range = "off, on";
                    defaultText = p.defaultValue > 0.5f ? "on" : "off";
                    break;

                case kivo::params::Kind::floating:
                case kivo::params::Kind::integer:
                    range = shortNumber (p.minimum) + " to " + shortNumber (p.maximum);
                    defaultText = shortNumber (p.defaultValue);
                    break;
            }

            out << "| " << p.name << " | `" << p.id << "` | " << range << " | "
                << (p.unit.empty() ? std::string ("—") : std::string (p.unit)) << " | " << defaultText << " |\n";
        }

        return out.str();
    }

    int rewriteDoc (const char* path)
    {
        std::string text;
        {
            std::ifstream in (path, std::ios::binary);

            if (! in)
            {
                std::cerr << "kivo-param-facts: cannot read " << path << '\n';
                return 1;
            }

            text.assign (std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>());
        }

        const auto begin = text.find (docBegin + "\n");
        const auto end = begin == std::string::npos ? std::string::npos : text.find (docEnd, begin);

        if (end == std::string::npos)
        {
            std::cerr << "kivo-param-facts: " << path << " lacks the lines\n  " << docBegin << "\n  " << docEnd << '\n';
            return 1;
        }

        text.replace (begin + docBegin.size() + 1, end - begin - docBegin.size() - 1, controlsTable());
        std::ofstream out (path, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();

        if (! out)
        {
            std::cerr << "kivo-param-facts: cannot write " << path << '\n';
            return 1;
        }

        return 0;
    }

    const char* kindName (kivo::params::Kind kind)
    {
        switch (kind)
        {
            case kivo::params::Kind::floating: return "float";
            case kivo::params::Kind::boolean:  return "bool";
            case kivo::params::Kind::choice:   return "choice";
            case kivo::params::Kind::integer:  return "int";
        }

        return "float";
    }
}

int main (int argc, char** argv)
{
    if (argc == 3 && std::string (argv[1]) == "--doc")
        return rewriteDoc (argv[2]);

    if (argc != 2)
    {
        std::cerr << "usage: kivo-param-facts OUTPUT.cmake | --doc MANUAL.md\n";
        return 2;
    }

    std::ofstream out (argv[1]);
    out << "# Generated from the parameter table; do not edit.\n";
    out << "set(KIVO_PARAM_IDS";

    for (const auto& p : kivo::params::table)
        out << ' ' << p.id;

    out << ")\n";

    for (const auto& p : kivo::params::table)
    {
        const std::string prefix = "KIVO_PARAM_" + std::string (p.id);
        out << "set(" << prefix << "_NAME \"" << p.name << "\")\n"
            << "set(" << prefix << "_KIND " << kindName (p.kind) << ")\n"
            << "set(" << prefix << "_MIN " << number (p.minimum) << ")\n"
            << "set(" << prefix << "_MAX " << number (p.maximum) << ")\n"
            << "set(" << prefix << "_DEFAULT " << number (p.defaultValue) << ")\n"
            << "set(" << prefix << "_CHOICES";

        for (int c = 0; c < p.numChoices; ++c)
            out << " \"" << p.choices[(size_t) c] << '"';

        out << ")\n";
    }

    out.close();

    if (! out)
    {
        std::cerr << "kivo-param-facts: cannot write " << argv[1] << '\n';
        return 1;
    }

    return 0;
}
