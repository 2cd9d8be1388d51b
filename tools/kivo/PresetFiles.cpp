#include "PresetFiles.h"

namespace kivo::presets
{
juce::MemoryBlock stateFor (const Preset& preset)
{
    MORAVEAudioProcessor processor;
    applyPreset (processor, preset);
    juce::MemoryBlock state;
    processor.getStateInformation (state);
    return state;
}

juce::String lv2PresetUri (const juce::String& pluginUri, const Preset& preset)
{
    // Lower-case words joined by hyphens: "Glass Keys" -> .../preset/glass-keys
    juce::String slug;

    for (auto c : preset.name.toLowerCase())
    {
        if (juce::CharacterFunctions::isLetterOrDigit (c) && c < 128)
            slug << juce::String::charToString (c);
        else if (slug.isNotEmpty() && ! slug.endsWithChar ('-'))
            slug << "-";
    }

    return pluginUri + "/preset/" + slug.trimCharactersAtEnd ("-");
}

namespace
{
    juce::String turtleString (const juce::String& text)
    {
        return "\"" + text.replace ("\\", "\\\\").replace ("\"", "\\\"") + "\"";
    }
}

juce::String writeLv2Presets (const std::vector<Preset>& bank, const juce::File& bundle, const juce::String& pluginUri)
{
    const auto manifest = bundle.getChildFile ("manifest.ttl");

    if (! manifest.existsAsFile())
        return "no manifest.ttl in " + bundle.getFullPathName();

    // The LV2 wrapper restores the whole state from this property: the base64 of the saved state.
    const auto stateProperty = pluginUri + ":StateString";

    juce::String presets;
    presets << "@prefix atom:  <http://lv2plug.in/ns/ext/atom#> .\n"
               "@prefix lv2:   <http://lv2plug.in/ns/lv2core#> .\n"
               "@prefix pset:  <http://lv2plug.in/ns/ext/presets#> .\n"
               "@prefix rdf:   <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
               "@prefix rdfs:  <http://www.w3.org/2000/01/rdf-schema#> .\n"
               "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n\n"
               "<" << stateProperty << ">\n"
               "\ta rdf:Property ;\n"
               "\trdfs:label \"State\" ;\n"
               "\trdfs:comment \"The plug-in's saved state, base64-encoded\" ;\n"
               "\trdfs:range atom:String .\n\n";

    juce::String entries;
    entries << "\n@prefix pset:  <http://lv2plug.in/ns/ext/presets#> .\n\n";

    for (const auto& preset : bank)
    {
        const auto uri = lv2PresetUri (pluginUri, preset);
        presets << "<" << uri << ">\n"
                << "\ta pset:Preset ;\n"
                << "\tlv2:appliesTo <" << pluginUri << "> ;\n"
                << "\trdfs:label " << turtleString (preset.name) << " ;\n"
                << "\trdfs:comment " << turtleString (preset.category + ": " + preset.description) << " ;\n"
                << "\tstate:state [\n"
                << "\t\t<" << stateProperty << "> " << turtleString (stateFor (preset).toBase64Encoding()) << "\n"
                << "\t] .\n\n";

        entries << "<" << uri << ">\n"
                << "\ta pset:Preset ;\n"
                << "\tlv2:appliesTo <" << pluginUri << "> ;\n"
                << "\trdfs:seeAlso <presets.ttl> .\n\n";
    }

    if (! bundle.getChildFile ("presets.ttl").replaceWithText (presets, false, false, "\n"))
        return "cannot write presets.ttl in " + bundle.getFullPathName();

    // The wrapper's helper rewrites manifest.ttl on every build, so appending once per build is safe;
    // a second run on the same manifest must not add the entries twice.
    const auto current = manifest.loadFileAsString();

    if (! current.contains ("<presets.ttl>"))
        if (! manifest.replaceWithText (current + entries, false, false, "\n"))
            return "cannot write manifest.ttl in " + bundle.getFullPathName();

    return {};
}

juce::String vst3ComponentClassId()
{
    // The wrapper's component class: the words 0xABCDEF01 and 0x9182FAEB, then the manufacturer
    // and plug-in codes, each written as its four bytes, most significant first.
    return "ABCDEF019182FAEB" + juce::String::toHexString ((int) JucePlugin_ManufacturerCode).paddedLeft ('0', 8).toUpperCase()
           + juce::String::toHexString ((int) JucePlugin_PluginCode).paddedLeft ('0', 8).toUpperCase();
}

juce::MemoryBlock vst3PresetFor (const Preset& preset, const juce::String& componentClassId)
{
    // The component state as the VST3 wrapper writes it: the plug-in's state, then its private
    // section (bypass off), the section's size and the marker that tells the wrapper it is there.
    juce::MemoryOutputStream component;
    component << stateFor (preset);
    {
        juce::MemoryOutputStream privateData;
        juce::ValueTree ("JUCEPrivateData").setProperty ("Bypass", false, nullptr).writeToStream (privateData);
        component.writeInt64 (0);
        component << privateData.getMemoryBlock();
        component.writeInt64 ((juce::int64) privateData.getDataSize());
        component << "JUCEPrivateData";
    }

    // The preset file: 'VST3', format version 1, the class ID (32 ASCII hex digits), the offset
    // of the chunk list; the chunks; then the list ('List', count, then ID, offset, size each).
    // Every number little-endian.
    constexpr juce::int64 headerSize = 4 + 4 + 32 + 8;
    const auto componentSize = (juce::int64) component.getDataSize();

    juce::MemoryOutputStream file;
    file.write ("VST3", 4);
    file.writeInt (1);
    file.write (componentClassId.toRawUTF8(), 32);
    file.writeInt64 (headerSize + componentSize);
    file << component.getMemoryBlock();
    file.write ("List", 4);
    file.writeInt (1);
    file.write ("Comp", 4);
    file.writeInt64 (headerSize);
    file.writeInt64 (componentSize);
    return file.getMemoryBlock();
}

juce::String stateFilePath (const Preset& preset)
{
    return legalFileName (preset.category) + "/" + fileNameFor (preset) + stateFileExtension;
}

juce::String writeStateFiles (const std::vector<Preset>& bank, const juce::File& folder)
{
    folder.deleteRecursively();

    if (! folder.createDirectory())
        return "cannot create " + folder.getFullPathName();

    for (const auto& preset : bank)
    {
        const auto file = folder.getChildFile (stateFilePath (preset));
        const auto state = stateFor (preset);

        if (! file.getParentDirectory().createDirectory() || ! file.replaceWithData (state.getData(), state.getSize()))
            return "cannot write " + file.getFullPathName();
    }

    return {};
}
}
