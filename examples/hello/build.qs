# A small project: the main project builds the program "hello".
project main
