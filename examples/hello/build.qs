# hello: a small C program built on a remote build machine.
#
# Run it from this directory with
#     quorl build.qs
# which builds the project "main" below. Outputs land in out/, next to this file.

# The build machine. "path list" gives two independent ways to reach it; quorl picks one.
# Without ":PORT" the port is 5017. qns:// goes through an ssh connection quorl starts itself.
machine builder
    path list
        qn://build1.example.com
        qns://build2.example.com:5018

# Settings every compile shares. Values are plain text; paths are relative to this file. A name
# with several values (flags) gives its argument once per value.
data compiler
    value
        cc = cc
        flags = -O2
        flags = -Wall
    path
        headers = src

# The header is an input of every compile, so a change to it rebuilds both objects.
file list headers
    file
        src/greeting.h

# One job per object file: each is sent to the machine with its inputs, runs its commands
# there, and brings its outputs back. Each line of a command is one argument. The work area
# on the machine holds only the job's inputs and the directories they lie in, so "mkdir -p"
# makes the directory of the output before the compiler writes into it.
job compile greeting
    machine
        builder
    include data
        compiler
    path
        source = src/greeting.c
        object = out/greeting.o
    inputs
        src/greeting.c
    include input
        headers
    outputs
        out/greeting.o
    commands break on error
        mkdir
            -p
            <<directory name>object>
        <cc>
            <flags>
            -I<headers>
            -c
            <source>
            -o
            <object>

job compile hello
    machine
        builder
    include data
        compiler
    path
        source = src/hello.c
        object = out/hello.o
    inputs
        src/hello.c
    include input
        headers
    outputs
        out/hello.o
    commands break on error
        mkdir
            -p
            <<directory name>object>
        <cc>
            <flags>
            -I<headers>
            -c
            <source>
            -o
            <object>

# The link job waits for both objects: they are its inputs and the outputs of the jobs above.
job link
    machine
        builder
    include data
        compiler
    path
        objects = out/hello.o
        objects = out/greeting.o
        program = out/hello
    inputs
        out/hello.o
        out/greeting.o
    outputs
        out/hello
    commands break on error
        mkdir
            -p
            <<directory name>program>
        <cc>
            -o
            <program>
            <objects>

# The project lists every job it needs. quorl orders them by their files: the link job
# waits until both compile jobs have brought their objects back.
project main
    build
        compile greeting
        compile hello
        link
