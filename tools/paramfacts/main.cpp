// Writes the parameter table as a CMake script (variables KIVO_PARAM_*), for build steps that need
// the parameters' facts, such as the rewrite of the LV2 description. Usage: kivo-param-facts OUT

#include "ParameterTable.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

namespace
{
    std::string number (float value)
    {
        char text[32];
        std::snprintf (text, sizeof (text), "%.9g", (double) value);
        return text;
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
    if (argc != 2)
    {
        std::cerr << "usage: kivo-param-facts OUTPUT.cmake\n";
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
