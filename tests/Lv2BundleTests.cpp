// Loads the built LV2 bundle with lilv, as an LV2 host does, and checks what it describes.

#include "ExpectedParameters.h"

#include <gtest/gtest.h>
#include <lilv/lilv.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace
{
    constexpr const char* pluginUri = "https://kivosynth.dev/plugins/kivo-synth";
    // Each of these prefixes ends in "#" because uri() joins prefix and name with nothing in
    // between.
    constexpr const char* lv2 = "http://lv2plug.in/ns/lv2core#";
    constexpr const char* rdfs = "http://www.w3.org/2000/01/rdf-schema#";
    constexpr const char* rdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
    constexpr const char* patch = "http://lv2plug.in/ns/ext/patch#";

    // NAN marks a value the bundle does not give. It fails EXPECT_NEAR, EXPECT_GE and EXPECT_LE
    // alike, so a missing bound or default cannot pass as a number.
    struct Parameter
    {
        std::string label;
        double minimum = NAN, maximum = NAN, defaultValue = NAN;
        std::vector<std::pair<std::string, double>> scalePoints;
    };

    // Each test gets a fresh world with only this bundle loaded into it. Nodes obtained from the
    // world have to be freed before TearDown frees the world itself.
    class Lv2Bundle : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            world = lilv_world_new();
            // The added slash matters: lilv expects a bundle's URI to name a directory, and the
            // file names in the manifest resolve against it.
            auto* bundle = lilv_new_file_uri (world, nullptr, (std::string (KIVO_LV2_BUNDLE) + "/").c_str());
            lilv_world_load_bundle (world, bundle);
            lilv_node_free (bundle);

            // Loads the files the manifest points to (dsp.ttl), as hosts do before instantiating.
            auto* plugin = lilv_new_uri (world, pluginUri);
            lilv_world_load_resource (world, plugin);
            lilv_node_free (plugin);
        }

        void TearDown() override { lilv_world_free (world); }

        // The caller owns the returned node and must free it.
        LilvNode* uri (const std::string& base, const char* name) { return lilv_new_uri (world, (base + name).c_str()); }

        // Reads one numeric property of a subject. lilv_world_get hands back a new node, or null
        // where no statement matches, which becomes NAN. The value passes through a float, so 0.1
        // comes back as about 0.1000000015.
        double number (const LilvNode* subject, const char* base, const char* name)
        {
            auto* predicate = uri (base, name);
            auto* value = lilv_world_get (world, subject, predicate, nullptr);
            const double result = value != nullptr ? lilv_node_as_float (value) : NAN;
            lilv_node_free (value);
            lilv_node_free (predicate);
            return result;
        }

        std::string text (const LilvNode* subject, const char* base, const char* name)
        {
            auto* predicate = uri (base, name);
            auto* value = lilv_world_get (world, subject, predicate, nullptr);
            // Copies the characters into the string, since the pointer lilv returns belongs to the
            // node that is freed next.
            std::string result = value != nullptr ? lilv_node_as_string (value) : "";
            lilv_node_free (value);
            lilv_node_free (predicate);
            return result;
        }

        /** The lv2:Parameter entries the plug-in declares writable, by symbol. */
        std::map<std::string, Parameter> parameters (const LilvPlugin* plugin)
        {
            std::map<std::string, Parameter> result;
            auto* writable = uri (patch, "writable");
            // The null object is a wildcard: this finds every object of a patch:writable statement
            // about the plug-in.
            auto* nodes = lilv_world_find_nodes (world, lilv_plugin_get_uri (plugin), writable, nullptr);
            auto* scalePoint = uri (lv2, "scalePoint");

            LILV_FOREACH (nodes, i, nodes)
            {
                const auto* node = lilv_nodes_get (nodes, i);
                std::string symbol = lilv_node_as_uri (node);
                // Keeps what follows the last ":", "#" or "/", so a URI ending in
                // "kivo-synth:waveform" gives "waveform". With none of them, npos + 1 wraps to 0
                // and the whole string stays.
                symbol = symbol.substr (symbol.find_last_of (":#/") + 1);

                // The values are matched to the members by position, so this list must follow the
                // order of declaration in Parameter.
                Parameter p { text (node, rdfs, "label"), number (node, lv2, "minimum"), number (node, lv2, "maximum"),
                              number (node, lv2, "default"), {} };

                auto* points = lilv_world_find_nodes (world, node, scalePoint, nullptr);
                LILV_FOREACH (nodes, j, points)
                {
                    const auto* point = lilv_nodes_get (points, j);
                    p.scalePoints.emplace_back (text (point, rdfs, "label"), number (point, rdf, "value"));
                }
                lilv_nodes_free (points);
                // Two URIs that end in the same symbol would share one entry, the later replacing
                // the earlier, and the map would come out smaller than the number of declarations.
                result[symbol] = p;
            }

            lilv_node_free (scalePoint);
            lilv_nodes_free (nodes);
            lilv_node_free (writable);
            return result;
        }

        LilvWorld* world = nullptr;
    };
}

TEST_F (Lv2Bundle, LoadsByItsUriAsAnInstrument)
{
    auto* u = lilv_new_uri (world, pluginUri);
    // The plug-in belongs to the world, so it outlives the URI node freed below and is not freed
    // here.
    const auto* plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), u);
    lilv_node_free (u);
    ASSERT_NE (plugin, nullptr);

    auto* name = lilv_plugin_get_name (plugin);
    EXPECT_STREQ (lilv_node_as_string (name), "Kivo Synth");
    lilv_node_free (name);
    auto* type = lilv_new_uri (world, "http://www.w3.org/1999/02/22-rdf-syntax-ns#type");
    auto* instrument = lilv_new_uri (world, "http://lv2plug.in/ns/lv2core#InstrumentPlugin");
    EXPECT_TRUE (lilv_world_ask (world, lilv_plugin_get_uri (plugin), type, instrument));
    lilv_node_free (instrument);
    lilv_node_free (type);
    EXPECT_TRUE (lilv_plugin_verify (plugin));
}

TEST_F (Lv2Bundle, DescribesEveryParameterTruthfully)
{
    auto* u = lilv_new_uri (world, pluginUri);
    const auto* plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), u);
    lilv_node_free (u);
    ASSERT_NE (plugin, nullptr);

    const auto found = parameters (plugin);
    // Together with the lookup of each expected id below, the equal count also catches parameters
    // the bundle declares but the table lacks.
    EXPECT_EQ (found.size(), std::size (parametertable::parameters));

    for (const auto& e : parametertable::parameters)
    {
        SCOPED_TRACE (e.id);
        const auto it = found.find (e.id);
        // Fatal, because the next line dereferences the iterator; the first missing parameter
        // therefore ends the test.
        ASSERT_NE (it, found.end());
        const auto& p = it->second;
        EXPECT_EQ (p.label, e.name);
        // The tolerance absorbs the rounding to float in number().
        EXPECT_NEAR (p.minimum, e.minimum, 1.0e-6);
        EXPECT_NEAR (p.maximum, e.maximum, 1.0e-6);
        EXPECT_NEAR (p.defaultValue, e.defaultValue, 1.0e-6);

        for (const auto& [label, value] : p.scalePoints)
        {
            EXPECT_GE (value, e.minimum) << label;
            EXPECT_LE (value, e.maximum) << label;
        }
    }

    const std::vector<std::pair<std::string, double>> waveforms { { "Sine", 0 }, { "Saw", 1 }, { "Square", 2 }, { "Triangle", 3 } };
    // Statements in an RDF store carry no order, so the points are sorted by value before the
    // comparison. Taking the vector by value leaves the const map untouched.
    auto sorted = [] (std::vector<std::pair<std::string, double>> v)
    {
        std::sort (v.begin(), v.end(), [] (const auto& a, const auto& b) { return a.second < b.second; });
        return v;
    };
    EXPECT_EQ (sorted (found.at ("waveform").scalePoints), waveforms);
    EXPECT_EQ (found.at ("voices").scalePoints.size(), 7u);
}

// The LV2 project's own schema validator (lv2_validate, over sord_validate) on the bundle's
// descriptions. The one kind of report accepted: lv2:portProperty (toggled, integer,
// enumeration) on the lv2:Parameter entries, whose schema domain is lv2:Port but which hosts
// read to draw a switch or a menu for a parameter.
TEST (Lv2Schema, BundleValidatesButForPortPropertiesOnParameters)
{
    // The shell returns nonzero if either tool is missing, and the test is then skipped, not
    // failed.
    if (std::system ("command -v lv2_validate >/dev/null 2>&1 && command -v sord_validate >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "lv2_validate / sord_validate not installed (packages lv2-dev, sordi)";

    const std::string bundle = KIVO_LV2_BUNDLE;
    // The path goes between single quotes in the shell command below, where an apostrophe would
    // end the quoting early.
    ASSERT_EQ (bundle.find ('\''), std::string::npos);
    // Changing directory first lets the files be named relatively. popen reads standard output
    // only, so 2>&1 brings in the messages written to standard error.
    const auto command = "cd '" + bundle + "' && lv2_validate manifest.ttl dsp.ttl ui.ttl presets.ttl 2>&1";

    auto* pipe = popen (command.c_str(), "r");
    ASSERT_NE (pipe, nullptr);
    std::string output;
    char chunk[4096];

    // fread returns 0 at the end, which stops the loop. The chunk has no terminating zero, hence
    // the append with a length.
    while (auto got = std::fread (chunk, 1, sizeof chunk, pipe))
        output.append (chunk, got);

    pclose (pipe);

    // Reports are an "error: ..." line followed by indented lines naming subject and property.
    std::vector<std::string> reports;

    // Cuts the output at each "error: ", searching from start + 1 so that a report does not find
    // its own beginning. With errors at 0 and 90 in 200 characters, the reports are [0, 90) and
    // [90, 200); the last one also takes in any closing summary. Setting start to the size then
    // makes the next search fail and ends the loop.
    for (size_t start = 0; (start = output.find ("error: ", start)) != std::string::npos;)
    {
        const auto end = output.find ("error: ", start + 1);
        reports.push_back (output.substr (start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? output.size() : end;
    }

    int accepted = 0;

    for (const auto& report : reports)
    {
        // "error: " is 7 characters long, so the domain message must follow it directly. All three
        // conditions must hold: the same message about another property, or without one of this
        // plug-in's parameter URIs, counts as a failure.
        const auto portPropertyOnParameter = report.find ("Subject not in domain <http://lv2plug.in/ns/lv2core#Port>") == 7
                                             && report.find ("https://kivosynth.dev/plugins/kivo-synth:") != std::string::npos
                                             && report.find ("http://lv2plug.in/ns/lv2core#portProperty") != std::string::npos;
        // ADD_FAILURE does not stop the test, so one run lists every unexpected report.
        if (portPropertyOnParameter)
            ++accepted;
        else
            ADD_FAILURE() << report;
    }

    // If the cd failed, say, there would be no "error: " in the output, no reports, and nothing
    // else here to fail.
    EXPECT_NE (output.find ("Found"), std::string::npos) << output;   // the validator really ran
    // This is an upper bound, so fewer reports also pass, while a sixth fails even if it is of the
    // accepted kind.
    EXPECT_LE (accepted, 5);   // noiseEnable: enumeration, toggled; voices: integer; waveform: enumeration, integer
}
